// Arbitrary bytes fed to the decoder in chunk splits derived from the input,
// message after message, then every parameter produced read back through the
// Get calls. Properties: no crash or sanitizer report; each call reports a
// valid step and takes between 1 byte and what it was given (nothing only
// when it ends or fails the message); nothing leaks.
//
// Input: mode byte, two seed bytes for the chunk plan, then the stream.
//   mode bit 0: the stream's first 11 bytes are a header and the rest a plain
//               body, which is enciphered under the fixed key (the header's
//               body length and flag fixed up), so that deciphered bodies are
//               parsed too. Otherwise the stream goes in as it is; enciphered
//               messages in it are deciphered under the same key.
//   mode bit 1: each chunk is fed with StreamInEx instead of a StreamIn loop.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ZelkParser.h"
#include "cipher/cipher.h"
#include "fuzz_support.h"
#include "platform/endian.h"
#include "runtime/pools.h"

using zelk::cipher::EncryptBody;

namespace {

unsigned char kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

volatile unsigned g_sink;

// Reads every parameter of a received message through the host's calls,
// touching every byte that they hand out.
void ReadEverything(CParser& p) {
    unsigned sum = p.GetCmd() + p.GetSeq() + p.GetEncrypt() + p.GetParamCount() + p.GetBodyLen();
    for (int id = 0; id < 256; ++id) {
        const auto uid = static_cast<unsigned char>(id);
        const unsigned char type = p.GetParamType(id);
        if (type == 0) continue;
        switch (static_cast<zelk::ParamType>(type)) {
        case zelk::ParamType::Byte: {
            unsigned char v = 0;
            ZELK_FUZZ_CHECK(p.GetByteParam(uid, &v) == 1);
            sum += v;
            break;
        }
        case zelk::ParamType::Word: {
            unsigned short v = 0;
            ZELK_FUZZ_CHECK(p.GetWordParam(uid, &v) == 1);
            sum += v;
            break;
        }
        case zelk::ParamType::DWord: {
            ZELK_ULONG v = 0;
            ZELK_FUZZ_CHECK(p.GetDWordParam(uid, &v) == 1);
            sum += v;
            break;
        }
        case zelk::ParamType::Data: {
            unsigned char* data = nullptr;
            ZELK_ULONG len = 0;
            ZELK_FUZZ_CHECK(p.GetDataParam(uid, &data, &len) == 1);
            ZELK_FUZZ_CHECK((data == nullptr) == (len == 0));
            for (ZELK_ULONG i = 0; i < len; ++i) sum += data[i];
            break;
        }
        case zelk::ParamType::Str: {
            char* s = nullptr;
            ZELK_FUZZ_CHECK(p.GetStrParam(uid, &s) == 1);
            ZELK_FUZZ_CHECK(s != nullptr);
            sum += static_cast<unsigned>(std::strlen(s));
            break;
        }
        case zelk::ParamType::Guid: {
            GUID g{};
            sum += static_cast<unsigned>(p.GetGuidParam(uid, &g));
            sum += g.Data1;
            break;
        }
        case zelk::ParamType::Variant: {
            VARIANT v;
            VariantInit(&v);
            if (p.GetVariantParam(uid, &v) == 1) {
                sum += v.vt;
                VariantClear(&v);
            }
            VARIANT view;
            VariantInit(&view);
            if (p.GetVariantParamEx(uid, &view) == 1) sum += view.vt;
            break;
        }
        case zelk::ParamType::File: {
            char* name = nullptr;
            ZELK_FUZZ_CHECK(p.GetFileParam(uid, &name) == 1);
            if (name != nullptr) sum += static_cast<unsigned>(std::strlen(name));
            break;
        }
        }
    }
    g_sink = sum;
}

bool ValidStep(int step) {
    return step == STEP_ERROR || step == STEP_IDLE || step == STEP_CIPHER || step == STEP_PARAM_HEAD ||
           step == STEP_PARAM_VALUE || step == STEP_DONE;
}

// Builds the stream of mode bit 0: header, then the body enciphered.
std::vector<unsigned char> EncipherBody(const uint8_t* data, std::size_t size) {
    std::vector<unsigned char> out(data, data + size);
    if (size < MESSAGE_HEADER_SIZE || size - MESSAGE_HEADER_SIZE > MAX_BODY_LEN) return out;
    const auto n = static_cast<int32_t>(size - MESSAGE_HEADER_SIZE);
    out.resize(MESSAGE_HEADER_SIZE + static_cast<std::size_t>(n) + 32);
    int32_t length = 0;
    EncryptBody(data + MESSAGE_HEADER_SIZE, n, kKey, out.data() + MESSAGE_HEADER_SIZE, &length);
    out.resize(MESSAGE_HEADER_SIZE + static_cast<std::size_t>(length));
    if (out[5] == 0) out[5] = 1;
    zelk::StoreLE32(out.data() + 7, static_cast<uint32_t>(length));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    zelk_fuzz::Reader in(data, size);
    const uint8_t mode = in.Byte();
    zelk_fuzz::ChunkPlan plan(in.U16());
    std::vector<unsigned char> stream =
        (mode & 1) != 0 ? EncipherBody(in.Here(), in.Left())
                        : std::vector<unsigned char>(in.Here(), in.Here() + in.Left());
    const bool useEx = (mode & 2) != 0;

    const std::size_t baseline = zelk::testing::LiveMemoryBlocks();
    CParser* p = AllocParser();
    if (p == nullptr) return 0;
    p->SetKey(kKey);
    p->SetTempPath(zelk_fuzz::ScratchDirectory().c_str());

    std::size_t pos = 0;
    bool failed = false;
    while (pos < stream.size() && !failed) {
        const std::size_t chunk = std::min(plan.Next(), stream.size() - pos);
        std::size_t off = 0;
        while (off < chunk && !failed) {
            unsigned char* at = stream.data() + pos + off;
            const int offered = static_cast<int>(chunk - off);
            int used = -1;
            const int step = useEx ? p->StreamInEx(at, offered, &used) : p->StreamIn(at, offered, &used);
            ZELK_FUZZ_CHECK(ValidStep(step));
            ZELK_FUZZ_CHECK(p->GetStep() == step);
            ZELK_FUZZ_CHECK(used >= 0 && used <= offered);
            if (step == STEP_DONE) {
                ReadEverything(*p);
                // A finished message takes nothing more until it is reset.
                int again = -1;
                ZELK_FUZZ_CHECK(p->StreamIn(at, offered, &again) == STEP_ERROR && again == 0);
                ZELK_FUZZ_CHECK(p->GetStep() == STEP_DONE);
                p->Reset(0);
            } else if (step == STEP_ERROR) {
                ReadEverything(*p);
                failed = true;  // the decoder never resynchronises by itself
            } else {
                ZELK_FUZZ_CHECK(used > 0);
                if (useEx) ZELK_FUZZ_CHECK(used == offered);
            }
            off += static_cast<std::size_t>(used);
        }
        pos += off;
    }
    FreeParser(p);
    ZELK_FUZZ_CHECK(zelk::testing::LiveMemoryBlocks() == baseline);
    zelk_fuzz::EmptyScratchDirectory();
    return 0;
}
