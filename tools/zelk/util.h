// Small helpers shared by the zelk commands: hex, GUID text, little-endian
// fields, and the error that carries a byte offset for the user.
#ifndef ZELK_TOOL_UTIL_H
#define ZELK_TOOL_UTIL_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelktool {

using Bytes = std::vector<uint8_t>;

// Exit codes of every command.
constexpr int kExitOk = 0;
constexpr int kExitBadInput = 1;   // malformed input or a refused message
constexpr int kExitUsage = 2;

// Malformed input: the message says what and where; offset is a byte offset
// into the input when one is known.
struct InputError : std::runtime_error {
    explicit InputError(const std::string& what, std::optional<uint64_t> at = std::nullopt)
        : std::runtime_error(what), offset(at) {}
    std::optional<uint64_t> offset;
};

// A usage error found after the command line was parsed (bad key, ...).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string ToHex(const uint8_t* p, size_t n, bool spaced = false);
inline std::string ToHex(const Bytes& b, bool spaced = false) { return ToHex(b.data(), b.size(), spaced); }
// Accepts upper or lower case and ignores whitespace; nullopt when malformed.
std::optional<Bytes> FromHex(const std::string& text);

// GUID bytes (wire/memory order: Data1, Data2, Data3 little-endian, then
// Data4) to and from the registry form {01234567-89AB-CDEF-0123-456789ABCDEF}.
std::string GuidToText(const uint8_t* b16);
std::optional<Bytes> GuidFromText(const std::string& text);

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool IsValidUtf8(const uint8_t* p, size_t n);

// Reads all of a file ("-": standard input).
Bytes ReadAll(const std::string& path);

// Where received files go when the user names no directory: the current
// directory, as with other programs that fetch files. Every command that
// receives files takes its default and its help text from here, so that they
// agree; nothing is left in the system's temporary directory unasked.
constexpr const char* kFilesDirHelp =
    "directory for received files (default: the current directory; files are named with 15 random capital letters)";
// The library puts a separator between the directory and the name, so a
// trailing one given here is dropped (no "dir//name"); "/" stays as it is.
inline std::string FilesDirOrDefault(const std::string& option) {
    std::string dir = option.empty() ? "." : option;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

}  // namespace zelktool

#endif
