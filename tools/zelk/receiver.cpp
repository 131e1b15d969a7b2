#include "receiver.h"

#include <climits>

namespace zelktool {

Receiver::Receiver(const std::optional<Key>& key, const std::string& filesDir) : filesDir_(filesDir) {
    p_ = AllocParser();
    if (p_ == nullptr) throw std::runtime_error("out of memory: no message object");
    if (key) {
        Key k = *key;
        p_->SetKey(k.data());
        haveKey_ = true;
    }
    if (!filesDir.empty()) p_->SetTempPath(filesDir.c_str());
}

Receiver::~Receiver() { FreeParser(p_); }

std::string Receiver::Refusal() const {
    const WireHeader& h = walker_.header();
    if (walker_.state() != WireWalker::State::Header && h.encrypt != 0 && walker_.done()) {
        std::string s = "the enciphered body (" + std::to_string(h.bodyLen) + " bytes) could not be deciphered: ";
        if (h.bodyLen % 8 != 0 || h.bodyLen < 16)
            return s + "its length must be a multiple of 8 and at least 16";
        return s + (haveKey_ ? "wrong key, or a damaged body" : "no key was given (--key-file, ZELK_KEY or --key)");
    }
    return "the decoder refused the message (could a received file not be created in " +
           (filesDir_.empty() ? std::string("the temporary directory") : filesDir_) + "?)";
}

void Receiver::Feed(const uint8_t* data, size_t n, const OnMessage& onMessage, const BeforeJson& before) {
    size_t pos = 0;
    while (pos < n) {
        if (!inMessage_) {
            walker_.Start(offset_);
            messageStart_ = offset_;
            inMessage_ = true;
        }
        int used = 0;
        int len = static_cast<int>(std::min<size_t>(n - pos, INT_MAX));
        int step = p_->StreamInEx(const_cast<uint8_t*>(data + pos), len, &used);
        if (used < 0 || used > len) used = 0;
        walker_.Feed(data + pos, static_cast<size_t>(used));
        if (step == STEP_ERROR && !walker_.failed())  // let the walker find the exact place
            walker_.Feed(data + pos + used, n - pos - static_cast<size_t>(used));
        if (walker_.failed()) throw InputError(walker_.error(), walker_.errorOffset());
        if (step == STEP_ERROR) {
            // A body that does not decipher is at fault from its first byte.
            bool cipher = walker_.done() && walker_.header().encrypt != 0;
            throw InputError(Refusal(), messageStart_ + (cipher ? kHeaderSize : 0));
        }
        pos += static_cast<size_t>(used);
        offset_ += static_cast<uint64_t>(used);
        if (step == STEP_DONE) {
            if (!walker_.done())
                throw InputError("the decoder ended the message " + walker_.Waiting(), messageStart_);
            if (before) before(p_);
            std::vector<WireRecord> records;
            const WireHeader& h = walker_.header();
            if (h.encrypt != 0 && h.count != 0 && h.bodyLen != 0) {
                CapturePolicy policy;
                if (!PlainRecords(p_, records, policy))
                    throw InputError("the deciphered message could not be read back", messageStart_);
            } else {
                records = walker_.records();
            }
            Json j = ReceivedToJson(p_, records);
            p_->Reset(0);
            inMessage_ = false;
            ++messages_;
            onMessage(std::move(j));
        } else if (used == 0) {
            throw InputError("the decoder took no bytes " + walker_.Waiting(), offset_);
        }
    }
}

void Receiver::Finish() const {
    if (inMessage_ && walker_.started())
        throw InputError("the stream ends " + walker_.Waiting() + " of the message that starts at byte " +
                             std::to_string(messageStart_),
                         offset_);
}

}  // namespace zelktool
