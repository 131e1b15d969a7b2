#include "receiver.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace zelktool {

namespace {

// Takes every parameter out of p, in order: the first listed is always the
// first slot with its id, which the Get calls and RemoveParam reach. The name
// of each file slot that has one goes to onFile(const char*) before its slot
// does. Allocates nothing itself.
template <class OnFile>
void TakeParams(CParser* p, OnFile&& onFile) {
    unsigned char id = 0, type = 0;
    while (p->GetParamAt(0, &id, &type) == 1) {
        char* name = nullptr;
        if (type == PT_FILE && p->GetFileParam(id, &name) == 1 && name != nullptr && *name != '\0') onFile(name);
        p->RemoveParam(id);
    }
}

}  // namespace

Receiver::Receiver(const std::optional<Key>& key, const std::string& filesDir)
    : p_(AllocParser()), filesDir_(filesDir) {
    if (!p_) throw std::runtime_error("out of memory: no message object");
    if (key) {
        p_->SetKey(key->data());
        haveKey_ = true;
    }
    if (!filesDir.empty()) p_->SetTempPath(filesDir.c_str());
}

std::string Receiver::Refusal() const {
    int code = p_->GetErrorCode();
    std::string why = ZelkErrorText(code);
    switch (code) {
        case ZELK_E_BAD_CIPHER:
            if (!haveKey_) why += "; no key was given (--key-file, ZELK_KEY or --key)";
            break;
        case ZELK_E_FILE_CREATE:
        case ZELK_E_FILE_WRITE:
            why += " (" + filesDir_ + ")";
            break;
        default:
            break;
    }
    return why;
}

std::string Receiver::Guess() const {
    const WireHeader& h = walker_.header();
    if (walker_.state() != WireWalker::State::Header && h.encrypt != 0 && walker_.done()) {
        std::string s = "the enciphered body (" + std::to_string(h.bodyLen) + " bytes) could not be deciphered: ";
        if (h.bodyLen % 8 != 0 || h.bodyLen < 16) return s + "its length must be a multiple of 8 and at least 16";
        return s + (haveKey_ ? "wrong key, or a damaged body" : "no key was given (--key-file, ZELK_KEY or --key)");
    }
    return "the decoder refused the message (could a received file not be created in " + filesDir_ + "?)";
}

// The files of the message in progress that arrived whole. A file that did
// not arrive whole is gone once the stream is rewound, so what is still on
// disk is what the host would otherwise never hear of.
std::string Receiver::SettleFiles() {
    p_->Reset(1);
    std::vector<std::string> names;
    TakeParams(p_.get(), [&](const char* name) {
        struct stat st {};
        if (::lstat(name, &st) != 0) return;
        // Removed before it is named: should naming it run out of memory,
        // the file is gone all the same.
        if (!keepFailedFiles_) ::unlink(name);
        names.emplace_back(name);
    });
    p_->Reset(0);
    inMessage_ = false;
    if (names.empty()) return "";
    std::string s = names.size() == 1 ? "the file received whole before that was " : "the files received whole before that were ";
    s += keepFailedFiles_ ? "kept: " : "removed: ";
    for (size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + names[i];
    return s;
}

void Receiver::Refuse(const std::string& why, uint64_t at) {
    std::string files = SettleFiles();
    throw InputError(files.empty() ? why : why + "; " + files, at);
}

void Receiver::CheckSize() {
    const uint64_t have = offset_ - messageStart_;
    const WireHeader& h = walker_.header();
    if (walker_.state() != WireWalker::State::Header && h.count != 0 && h.bodyLen != 0 &&
        kHeaderSize + h.bodyLen > maxMessage_)
        Refuse("the header announces a message of " + std::to_string(kHeaderSize + h.bodyLen) +
                   " bytes, above the limit of " + std::to_string(maxMessage_),
               messageStart_ + 7);
    if (have > maxMessage_)
        Refuse("the message runs past the limit of " + std::to_string(maxMessage_) + " bytes", messageStart_);
}

uint64_t Receiver::held() const {
    if (!inMessage()) return 0;
    using State = WireWalker::State;
    const WireHeader& h = walker_.header();
    uint64_t sum = 0;
    // An enciphered body is collected whole, then deciphered into values.
    if (h.encrypt != 0 && (walker_.state() == State::CipherBody || walker_.state() == State::Done))
        sum += 2 * static_cast<uint64_t>(h.bodyLen);
    for (const WireRecord& r : walker_.records())
        if (IsDataLike(r.type)) sum += r.length + r.value.size();
    const WireRecord& cur = walker_.current();
    if (walker_.state() == State::Value && IsDataLike(cur.type)) sum += cur.length + cur.value.size();
    return sum;
}

uint64_t Receiver::announced() const {
    if (!inMessage_ || walker_.state() == WireWalker::State::Header) return completedBytes_;
    const WireHeader& h = walker_.header();
    // A header with no parameters or no body is the whole message.
    uint64_t body = h.count != 0 ? h.bodyLen : 0;
    return messageStart_ + kHeaderSize + body;
}

void Receiver::Feed(const uint8_t* data, size_t n, const OnMessage& onMessage, const BeforeJson& before) {
    for (size_t pos = 0; pos < n;) pos += TakeOne(data + pos, n - pos, onMessage, before);
}

size_t Receiver::TakeOne(const uint8_t* data, size_t n, const OnMessage& onMessage, const BeforeJson& before) {
    try {
        return TakeOneMessage(data, n, onMessage, before);
    } catch (...) {
        // Whatever broke the message off (out of memory too, in the middle
        // of settling it), its files must not stay where nobody is told of
        // them. Nothing here allocates.
        RemoveFilesOfMessage();
        throw;
    }
}

void Receiver::RemoveFilesOfMessage() {
    if (keepFailedFiles_) return;
    for (const std::string& name : files_) ::unlink(name.c_str());
    files_.clear();
    TakeParams(p_.get(), [](const char* name) { ::unlink(name); });
}

size_t Receiver::TakeOneMessage(const uint8_t* data, size_t n, const OnMessage& onMessage,
                                const BeforeJson& before) {
    size_t pos = 0;
    while (pos < n) {
        if (!inMessage_) {
            walker_.Start(offset_);
            messageStart_ = offset_;
            inMessage_ = true;
        }
        int used = 0;
        int len = static_cast<int>(std::min<size_t>(n - pos, INT_MAX));
        int step = p_->StreamInEx(data + pos, len, &used);
        if (used < 0 || used > len) used = 0;
        walker_.Feed(data + pos, static_cast<size_t>(used));
        if (step == STEP_ERROR) {
            if (p_->GetErrorCode() != ZELK_E_NONE) Refuse(Refusal(), messageStart_ + p_->GetErrorOffset());
            // No reason from the library: the walker reads on to find one.
            if (!walker_.failed()) walker_.Feed(data + pos + used, n - pos - static_cast<size_t>(used));
            if (walker_.failed()) Refuse(walker_.error(), walker_.errorOffset());
            bool cipher = walker_.done() && walker_.header().encrypt != 0;
            Refuse(Guess(), messageStart_ + (cipher ? kHeaderSize : 0));
        }
        pos += static_cast<size_t>(used);
        offset_ += static_cast<uint64_t>(used);
        CheckSize();
        if (step == STEP_DONE) {
            if (!walker_.done()) Refuse("the decoder ended the message " + walker_.Waiting(), messageStart_);
            if (before) before(p_.get());
            std::vector<WireRecord> records;
            const WireHeader& h = walker_.header();
            if (h.encrypt != 0 && h.count != 0 && h.bodyLen != 0) {
                CapturePolicy policy;
                if (!PlainRecords(p_.get(), records, policy))
                    Refuse("the deciphered message could not be read back", messageStart_);
            } else {
                records = walker_.records();
            }
            files_.clear();
            files_.reserve(records.size());
            Json j = Json::object();
            DrainOnExit drainJ(j);
            ReceivedToJson(p_.get(), records, j, &files_);
            p_->Reset(0);
            inMessage_ = false;
            ++messages_;
            completedBytes_ = offset_;
            onMessage(std::move(j));
            files_.clear();   // handed on: the files are the user's now
            return pos;
        }
        if (used == 0) Refuse("the decoder took no bytes " + walker_.Waiting(), offset_);
    }
    return pos;
}

void Receiver::Finish() {
    uint64_t have = offset_ - messageStart_;
    if (!inMessage_ || have == 0) return;
    std::string where;
    uint64_t whole = kHeaderSize;
    switch (p_->GetStep()) {
        case STEP_IDLE: where = "in its header"; break;
        case STEP_CIPHER: where = "in its enciphered body"; break;
        case STEP_PARAM_HEAD: where = "in the head of a parameter record"; break;
        case STEP_PARAM_VALUE: where = "in the value of a parameter"; break;
        default: where = "in its body"; break;
    }
    if (p_->GetStep() != STEP_IDLE) whole += p_->GetBodyLen();
    Refuse("the stream ends inside the message that starts at byte " + std::to_string(messageStart_) +
               ", " + where + ": " + std::to_string(have) + " of its " + std::to_string(whole) +
               " bytes arrived",
           offset_);
}


std::string Receiver::Abandon() {
    if (!inMessage()) return "";
    return SettleFiles();
}

}  // namespace zelktool
