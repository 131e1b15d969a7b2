/*
 * Converts bytes to and from hex and GUID text, checks UTF-8, and reads a whole file or standard
 * input into memory. The GUID parser strips the dashes, hands the digits to the hex parser and
 * then reorders the bytes; both parsers share one digit lookup. Malformed text comes back as
 * nullopt or false, while a failed open or read throws InputError. The functions keep no state
 * between calls.
 */
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <fcntl.h>

namespace zelktool {

std::string ToHex(const uint8_t* p, size_t n, bool spaced) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * (spaced ? 3 : 2));
    for (size_t i = 0; i < n; ++i) {
        if (spaced && i > 0) out.push_back(' ');
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0x0F]);
    }
    return out;
}

static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Bytes> FromHex(const std::string& text) {
    Bytes out;
    // -1 means no first digit is waiting. Whitespace leaves it alone, so a pair may be split: "4
    // 1" gives the single byte 0x41.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        int d = HexDigit(c);
        if (d < 0) return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    // An odd number of digits is refused; empty or all-blank text gives an empty result, not
    // nullopt.
    if (high >= 0) return std::nullopt;
    return out;
}

std::string GuidToText(const uint8_t* b) {
    // The text takes 38 characters and a terminator. The caller must supply 16 readable bytes, as
    // no length is passed.
    char text[40];
    std::snprintf(text, sizeof text,
                  "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Le32(b), Le16(b + 4),
                  Le16(b + 6), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::optional<Bytes> GuidFromText(const std::string& text) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}; the braces may be left out.
    std::string s = text;
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
    std::string digits;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        if (HexDigit(s[i]) < 0) return std::nullopt;
        digits.push_back(s[i]);
    }
    auto raw = FromHex(digits);  // text order: Data1 and Data2/3 big-endian as written
    if (!raw || raw->size() != 16) return std::nullopt;
    const Bytes& r = *raw;
    Bytes out(16);
    // The first three fields are reversed, the last eight bytes copied: 01234567-89AB-CDEF is
    // stored as 67 45 23 01 AB 89 EF CD.
    out[0] = r[3]; out[1] = r[2]; out[2] = r[1]; out[3] = r[0];
    out[4] = r[5]; out[5] = r[4];
    out[6] = r[7]; out[7] = r[6];
    for (int i = 8; i < 16; ++i) out[static_cast<size_t>(i)] = r[static_cast<size_t>(i)];
    return out;
}

bool IsValidUtf8(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint8_t c = p[i];
        size_t extra;
        uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1Fu; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0Fu; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07u; }
        else return false;
        // The last continuation byte sits at i + extra, so a sequence cut off by the end is
        // refused before being read past.
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 starts at 3 and becomes 3 * 64 + 0x29 =
            // 0xE9.
            cp = (cp << 6) | (p[i + k] & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += extra + 1;
    }
    return true;
}

Bytes ReadAll(const std::string& path) {
    int fd = 0;
    if (path != "-") {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw InputError("cannot open " + path + ": " + std::strerror(errno));
    }
    Bytes out;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int e = errno;
            if (fd != 0) ::close(fd);
            throw InputError("cannot read " + path + ": " + std::strerror(e));
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    if (fd != 0) ::close(fd);
    return out;
}

}  // namespace zelktool
