// Writes the test vectors: every message of the catalogue in
// tests/support/vectors.h, encoded by the library, as DIR/NAME.bin, and the
// key of the enciphered ones as DIR/key.hex (32 hex digits).
//
//   cmake --build --preset default --target gen_vectors
//   build/default/tests/gen_vectors tests/vectors
//
// Enciphered bodies carry random filler and VARIANT blobs carry the sender's
// pointers, so a new run gives other bytes for those: only write the vectors
// anew when the catalogue changes, and commit the result.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <ZelkParser.h>

#include "vectors.h"
#include "worked_example.h"

namespace {

namespace fs = std::filesystem;
using vectors::Bytes;

// The worked example, byte for byte (worked_example.h): the encoder must
// agree before anything is written.
const Bytes kWorkedExample(std::begin(zelk_test::kWorkedExample), std::end(zelk_test::kWorkedExample));

// Turns one catalogue entry into a VARIANT and hands it to the parser, then frees the BSTR or
// array made for it. False means an allocation or array access failed. Whether the parser took the
// parameter is not seen here: Build finds that out from the parameter count.
bool AddVariant(CParser& p, const vectors::Param& param) {
    VARIANT v;
    VariantInit(&v);
    v.vt = param.vt;
    SAFEARRAY* array = nullptr;
    if (param.vt == VT_I4) {
        // The cast keeps the bit pattern: 0x81234567 from the catalogue becomes the negative lVal
        // -2128394905.
        v.lVal = static_cast<int32_t>(param.number);
    } else if (param.vt == VT_BSTR) {
        // The length is passed in units, so the text needs no terminator; the catalogue's "abc"
        // plus two more characters gives 5.
        v.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(param.text.data()),
                                      static_cast<unsigned int>(param.text.size()));
        if (v.bstrVal == nullptr) return false;
    } else if ((param.vt & VT_ARRAY) != 0) {
        auto element = static_cast<VARTYPE>(param.vt & VT_TYPEMASK);
        // Masking off VT_ARRAY leaves the element type, and its width turns the byte count into an
        // element count: 16 bytes of VT_I4 make 4 elements, 10 bytes of VT_UI1 make 10.
        std::size_t width = element == VT_I4 ? 4 : 1;
        array = SafeArrayCreateVector(element, static_cast<int32_t>(param.number),
                                      static_cast<uint32_t>(param.bytes.size() / width));
        void* data = nullptr;
        if (array == nullptr || SafeArrayAccessData(array, &data) != S_OK) return false;
        std::memcpy(data, param.bytes.data(), param.bytes.size());
        SafeArrayUnaccessData(array);
        v.parray = array;
    }
    p.AddVariantParam(param.id, &v);
    if (param.vt == VT_BSTR) SysFreeString(v.bstrVal);
    if (array != nullptr) SafeArrayDestroy(array);
    return true;
}

// Fills the parser with the header, the key and the parameters in table order, which is also their
// order in the message. It stops with false at the first parameter that cannot be added, and main
// then writes no file for that vector.
bool Build(CParser& p, const vectors::Vector& vec, const fs::path& scratch) {
    p.SetHeader(vec.cmd, vec.seq, vec.encrypt);
    unsigned char key[16];
    std::memcpy(key, vectors::kKey, sizeof key);
    p.SetKey(key);
    for (const vectors::Param& param : vec.params) {
        const unsigned char count = p.GetParamCount();
        zelk::ParamType type{};
        if (!zelk::ParamTypeFromCode(param.type, &type)) return false;
        switch (type) {
            case zelk::ParamType::Byte: p.AddByteParam(param.id, static_cast<unsigned char>(param.number)); break;
            case zelk::ParamType::Word: p.AddWordParam(param.id, static_cast<unsigned short>(param.number)); break;
            case zelk::ParamType::DWord: p.AddDWordParam(param.id, param.number); break;
            case zelk::ParamType::Data: p.AddDataParam(param.id, param.bytes.data(), static_cast<ZELK_ULONG>(param.bytes.size())); break;
            // The parameter goes over as a C string, so it would end at a zero byte inside the
            // text. The temporary string lives until the call returns.
            case zelk::ParamType::Str: p.AddStrParam(param.id, std::string(param.bytes.begin(), param.bytes.end()).c_str()); break;
            case zelk::ParamType::Guid: {
                GUID g;
                // Copies 16 bytes without looking at the length, so a PT_GUID entry in the
                // catalogue must hold at least that many.
                std::memcpy(&g, param.bytes.data(), sizeof g);
                p.AddGuidParam(param.id, g);
                break;
            }
            case zelk::ParamType::File: {
                // The name comes from the id alone, so vectors share names in the scratch
                // directory and a later one overwrites the file. It stays on disk until main
                // removes the directory, so it is still there when StreamOutHere runs.
                fs::path file = scratch / ("file" + std::to_string(param.id));
                if (!vectors::WriteFile(file.string(), param.bytes)) return false;
                p.AddFileParam(param.id, file.string().c_str());
                break;
            }
            case zelk::ParamType::Variant:
                if (!AddVariant(p, param)) return false;
                break;
        }
        // The add calls' results are not looked at; a count grown by exactly one is the proof that
        // the parameter was taken. The sum is an int, so 255 + 1 is 256 and does not wrap to 0.
        if (p.GetParamCount() != count + 1) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    std::error_code ec;
    const fs::path scratch = fs::temp_directory_path() / "zelk-gen-vectors";
    fs::remove_all(scratch, ec);
    // create_directories returns false for a directory that already exists, so the removal above
    // has to come first; leftovers that could not be removed end the run here.
    if (!fs::create_directories(scratch, ec)) {
        std::fprintf(stderr, "cannot create %s\n", scratch.string().c_str());
        return 1;
    }
    int status = 0;
    for (const vectors::Vector& vec : vectors::All()) {
        CParser* p = AllocParser();
        Bytes bytes;
        if (p != nullptr && Build(*p, vec, scratch)) {
            // GuessMaxSize only sizes the buffer; the count from StreamOutHere then cuts it to the
            // real length. Zero or a negative count leaves it empty, which stands for failure
            // below, since even a message without parameters has an 11-byte header.
            bytes.resize(p->GuessMaxSize());
            int n = p->StreamOutHere(bytes.data(), static_cast<ZELK_ULONG>(bytes.size()));
            bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        FreeParser(p);
        bool ok = !bytes.empty();
        // Only the plain example can be compared, because its enciphered twin holds random filler.
        // A mismatch keeps this one file from being written and makes the exit status 1, while the
        // loop goes on with the other vectors.
        if (ok && std::strcmp(vec.name, "worked_example") == 0) ok = bytes == kWorkedExample;
        const fs::path file = out / (std::string(vec.name) + ".bin");
        if (ok) ok = vectors::WriteFile(file.string(), bytes);
        std::printf("%-24s %6zu bytes  %s\n", vec.name, bytes.size(), ok ? "written" : "FAILED");
        if (!ok) status = 1;
    }
    // The key, for tools that read the enciphered vectors.
    std::string hex;
    // Room for two digits and the terminator. The padding in %02x matters: 0x0F has to give "0f",
    // or the line would fall short of 32 digits.
    char digits[3];
    for (unsigned char b : vectors::kKey) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        hex += digits;
    }
    hex += '\n';
    if (!vectors::WriteFile((out / "key.hex").string(), Bytes(hex.begin(), hex.end()))) status = 1;
    fs::remove_all(scratch, ec);
    return status;
}
