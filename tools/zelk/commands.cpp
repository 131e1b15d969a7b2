#include "commands.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <unistd.h>

#include "dissect.h"
#include "net.h"
#include "pieces.h"

namespace zelktool {

namespace {

Key KeyFromBytes(const Bytes& b) {
    Key k{};
    std::memcpy(k.data(), b.data(), 16);
    return k;
}

std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    size_t b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

bool WriteFd(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Why the library would not stream a message out, for the user.
std::string WhyNotSent(const Json& m) {
    if (m.value("cmd", 1) == 0) return "command code 0 marks an empty message, which is never sent";
    if (m.value("encrypt", 0) != 0) {
        for (const auto& q : m.value("params", Json::array()))
            if (q.is_object() && q.value("type", "") == "file")
                return "an enciphered message cannot carry a file parameter";
        return "its plain body is too long to encipher (at most 1024000 bytes), or memory ran out";
    }
    return "a file it names could not be read";
}

}  // namespace

std::optional<Key> ResolveKey(const std::string& hex, const std::string& file) {
    // The key itself never appears in a message: only where it came from.
    auto fromHex = [](const std::string& text, const char* source) {
        auto b = FromHex(Trim(text));
        if (!b || b->size() != 16)
            throw UsageError(std::string("the key from ") + source + " must be 32 hexadecimal digits (16 bytes)");
        return KeyFromBytes(*b);
    };
    if (!hex.empty()) return fromHex(hex, "--key");
    if (!file.empty()) {
        Bytes raw;
        try {
            raw = ReadAll(file);
        } catch (const InputError& e) {
            throw UsageError(e.what());
        }
        if (raw.size() == 16) return KeyFromBytes(raw);
        return fromHex(std::string(raw.begin(), raw.end()), "--key-file");
    }
    if (const char* env = std::getenv("ZELK_KEY"); env != nullptr && *env != '\0') return fromHex(env, "ZELK_KEY");
    return std::nullopt;
}

std::vector<Json> ParseMessages(const Bytes& bytes) {
    std::string text(bytes.begin(), bytes.end());
    std::istringstream in(text);
    std::vector<Json> out;
    for (;;) {
        in >> std::ws;
        if (in.peek() == std::char_traits<char>::eof()) break;
        auto start = static_cast<uint64_t>(in.tellg());
        Json j;
        try {
            in >> j;
        } catch (const Json::parse_error& e) {
            // The parser counts from the start of this value; the user
            // counts from the start of the input.
            std::string what = e.what();
            if (auto k = what.find("column "); k != std::string::npos)
                if (auto c = what.find(": ", k); c != std::string::npos) what = what.substr(c + 2);
            uint64_t at = std::min<uint64_t>(start + (e.byte > 0 ? e.byte - 1 : 0), text.size());
            uint64_t line = 1, column = 1;
            for (uint64_t i = 0; i < at; ++i) {
                if (text[i] == '\n') {
                    ++line;
                    column = 1;
                } else {
                    ++column;
                }
            }
            throw InputError("malformed JSON at line " + std::to_string(line) + ", column " +
                                 std::to_string(column) + ": " + what,
                             at);
        }
        if (j.is_array()) {
            for (auto& m : j) out.push_back(std::move(m));
        } else {
            out.push_back(std::move(j));
        }
    }
    return out;
}

std::string DumpLine(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool WriteMessage(CParser* p, int fd, Progress* progress) {
    return ForEachPiece(p, [&](const uint8_t* piece, size_t len) {
        if (!WriteFd(fd, piece, len))
            throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
        if (progress) progress->Add(static_cast<uint64_t>(len));
        return true;
    });
}

int Encode(const std::optional<Key>& key, const std::string& input, const std::string& output, bool quiet) {
    std::vector<Json> messages = ParseMessages(ReadAll(input));
    int fd = 1;
    if (!output.empty() && output != "-") {
        fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw UsageError("cannot create " + output + ": " + std::strerror(errno));
    }
    CParser* p = AllocParser();
    if (p == nullptr) throw std::runtime_error("out of memory");
    Progress progress("encoded", !quiet);
    try {
        for (size_t i = 0; i < messages.size(); ++i) {
            std::string where = "message " + std::to_string(i + 1);
            p->Reset(0);
            BuildMessage(p, messages[i], where);
            if (p->GetEncrypt() != 0) {
                if (!key) throw UsageError(where + " is enciphered: give the key (--key-file, ZELK_KEY or --key)");
                Key k = *key;
                p->SetKey(k.data());
            }
            if (!WriteMessage(p, fd, &progress))
                throw InputError(where + " could not be encoded: " + WhyNotSent(messages[i]));
        }
    } catch (...) {
        FreeParser(p);
        if (fd != 1) ::close(fd);
        throw;
    }
    FreeParser(p);
    if (fd != 1 && ::close(fd) != 0) throw std::runtime_error("cannot write " + output);
    return kExitOk;
}

int Decode(const std::optional<Key>& key, const std::string& input, const std::string& filesDir, bool quiet) {
    int fd = 0;
    if (input != "-") {
        fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw InputError("cannot open " + input + ": " + std::strerror(errno));
    }
    Receiver receiver(key, filesDir);
    Progress progress("decoded", !quiet);
    std::vector<uint8_t> buf(65536);
    auto print = [&progress](Json&& j) {
        progress.Clear();
        std::cout << DumpLine(j) << '\n' << std::flush;
    };
    try {
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw InputError(std::string("cannot read the input: ") + std::strerror(errno), receiver.offset());
            if (n == 0) break;
            progress.Add(static_cast<uint64_t>(n));
            receiver.Feed(buf.data(), static_cast<size_t>(n), print);
        }
        receiver.Finish();
    } catch (...) {
        if (fd != 0) ::close(fd);
        throw;
    }
    if (fd != 0) ::close(fd);
    return kExitOk;
}

int Inspect(const std::optional<Key>& key, const std::string& input) {
    int fd = 0;
    if (input != "-") {
        fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw InputError("cannot open " + input + ": " + std::strerror(errno));
    }
    Inspector inspector(key, stdout);
    std::vector<uint8_t> buf(65536);
    try {
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw InputError(std::string("cannot read the input: ") + std::strerror(errno));
            if (n == 0) break;
            inspector.Feed(buf.data(), static_cast<size_t>(n));
        }
        inspector.Finish();
    } catch (...) {
        std::fflush(stdout);
        if (fd != 0) ::close(fd);
        throw;
    }
    if (fd != 0) ::close(fd);
    return kExitOk;
}

}  // namespace zelktool
