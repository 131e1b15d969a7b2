/*
 * Runs the tool's encode, decode and inspect commands, along with the key lookup and JSON reading
 * they need. Encode parses its whole input first, then builds the messages one by one in a single
 * reused parser and streams each to a descriptor. Decode and Inspect instead read blocks of 64
 * KiB, pass them to a Receiver or an Inspector, and call Finish once the input has ended. Failures
 * leave as exceptions, so a command that returns gives kExitOk. Encode's temporary output file is
 * tracked in globals that a signal handler reads, so only one may be pending at a time.
 */
#include "commands.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "dissect.h"
#include "handles.h"
#include "net.h"
#include "pieces.h"

namespace zelktool {

namespace {

// Copies 16 bytes unchecked; callers test the size first.
Key KeyFromBytes(const Bytes& b) {
    Key k{};
    std::memcpy(k.data(), b.data(), 16);
    return k;
}

// Text of nothing but white space gives an empty string. For " ab\n", a is 1 and b is 2, so two
// characters are kept. This lets a key file end in a newline.
std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    size_t b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Loops because write may take only part of the bytes, and repeats a call that a signal
// interrupted. On false, errno is still that of the failed write, which callers put in their
// message.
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

}  // namespace

// The first source that is given decides: --key, then --key-file, then ZELK_KEY. A malformed key
// throws and does not fall through to the next source; an empty ZELK_KEY counts as unset. With no
// source the result is nullopt, which matters only once a message needs a key.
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
            // Rethrown as a usage error, because the unreadable file was named by an option and is
            // not the command's input.
            throw UsageError(e.what());
        }
        // Exactly 16 bytes are taken as the raw key, even if they happen to be hex digits. Other
        // sizes are read as hex text, such as 32 digits and a newline.
        if (raw.size() == 16) return KeyFromBytes(raw);
        return fromHex(std::string(raw.begin(), raw.end()), "--key-file");
    }
    if (const char* env = std::getenv("ZELK_KEY"); env != nullptr && *env != '\0') return fromHex(env, "ZELK_KEY");
    return std::nullopt;
}

// Reads JSON values that follow one another and opens up arrays by one level, so [a, b] c gives
// three messages. Empty input gives none. A fault throws away the values read before it.
std::vector<Json> ParseMessages(const Bytes& bytes) {
    std::string text(bytes.begin(), bytes.end());
    std::istringstream in(text);
    std::vector<Json> out;
    for (;;) {
        in >> std::ws;
        // White space was skipped first, so blanks at the end finish the loop instead of failing
        // as a value, and start is the value's first character.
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

// Indent -1 keeps the value on one line, and bytes that are not valid UTF-8 are replaced, where
// the default handler would throw.
std::string DumpLine(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Streams the built message to fd. If carried.count is set, the header is patched in a local copy,
// because the piece is const, and written ahead of the rest of the first piece. A failed write
// throws, so false is left to mean that ForEachPiece itself did not succeed.
bool WriteMessage(CParser* p, int fd, Progress* progress, const CarriedHeader& carried) {
    bool first = true;
    return ForEachPiece(p, [&](const uint8_t* piece, size_t len) {
        if (first && carried.count) {
            // The first piece starts with the whole header.
            uint8_t header[kHeaderSize];
            std::memcpy(header, piece, kHeaderSize);
            PutCarriedHeader(header, carried);
            if (!WriteFd(fd, header, kHeaderSize))
                throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
            piece += kHeaderSize;
            len -= kHeaderSize;
            if (progress) progress->Add(kHeaderSize);
        }
        first = false;
        if (!WriteFd(fd, piece, len))
            throw std::runtime_error(std::string("cannot write the output: ") + std::strerror(errno));
        if (progress) progress->Add(static_cast<uint64_t>(len));
        return true;
    });
}

namespace {

// The output file of encode while it is written: a temporary name in FILE's
// directory, renamed to FILE only when every message was encoded, so that a
// failed run leaves FILE as it was. An interrupting signal removes it too.
volatile std::sig_atomic_t g_outputPending = 0;
// A plain array, since a signal handler cannot safely use a std::string. It is filled before
// g_outputPending is set.
char g_pendingName[4096];

// Uses only calls that are allowed in a signal handler. Raising the signal again under its default
// action makes the process end by that signal, as its parent expects to see.
extern "C" void RemovePendingOutput(int sig) {
    if (g_outputPending) ::unlink(g_pendingName);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Write to fd(), then call Commit; destruction without a successful Commit removes the temporary
// file. An empty temp_ means there is nothing to remove. Copies are forbidden because two objects
// would own one name.
class OutputFile {
public:
    explicit OutputFile(const std::string& path) : path_(path) {
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            // A device or a pipe is written in place: nothing to rename.
            fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
            if (!fd_) throw UsageError("cannot open " + path + ": " + std::strerror(errno));
            return;
        }
        auto slash = path.rfind('/');
        // "out/a.bin" gives the temporary name "out/.a.bin.zelk-XXXXXX", and "a.bin" gives
        // ".a.bin.zelk-XXXXXX". Staying in the same directory keeps the rename within one file
        // system.
        std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        temp_ = (slash == std::string::npos ? "" : dir) + "." + base + ".zelk-XXXXXX";
        if (temp_.size() >= sizeof g_pendingName) throw UsageError("the output name is too long: " + path);
        // mkostemp replaces the X's in place, so it needs a writable, terminated buffer.
        std::vector<char> name(temp_.begin(), temp_.end());
        name.push_back('\0');
        fd_ = UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
        if (!fd_) throw UsageError("cannot create a file in " + dir + ": " + std::strerror(errno));
        temp_ = name.data();
        // mkostemp makes the file private; the output gets what a newly
        // created file would get.
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_.get(), 0666 & ~mask);
        std::memcpy(g_pendingName, temp_.c_str(), temp_.size() + 1);
        g_outputPending = 1;
        std::signal(SIGINT, RemovePendingOutput);
        std::signal(SIGTERM, RemovePendingOutput);
        std::signal(SIGHUP, RemovePendingOutput);
        std::signal(SIGPIPE, RemovePendingOutput);
    }
    ~OutputFile() {
        if (!temp_.empty()) Forget(true);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const { return fd_.get(); }

    void Commit() {
        // Closing comes before the rename and is checked, because some file systems report a
        // failed write only here. If the rename fails, temp_ is still set and the destructor
        // removes the file.
        if (!fd_.Close()) throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
        if (temp_.empty()) return;
        if (::rename(temp_.c_str(), path_.c_str()) != 0)
            throw std::runtime_error("cannot rename the output to " + path_ + ": " + std::strerror(errno));
        Forget(false);
    }

private:
    // Clears the flag first, so that the handler leaves the name alone from then on. The four
    // signals go back to their default action, not to an earlier handler.
    void Forget(bool remove) {
        g_outputPending = 0;
        if (remove) ::unlink(temp_.c_str());
        temp_.clear();
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, SIG_DFL);
    }

    std::string path_;
    std::string temp_;   // empty when writing in place, or once renamed
    UniqueFd fd_;
};

}  // namespace

int Encode(const EncodeOptions& opt) {
    bool toStdout = opt.output.empty() || opt.output == "-";
    // Binary on a terminal helps nobody and can upset it; an explicit "-o -"
    // or --force says the user means it.
    if (opt.output.empty() && !opt.force && ::isatty(1))
        throw UsageError("refusing to write binary bytes to a terminal: give -o FILE, -o - or --force");
    // Parsed before the output is opened, so malformed JSON creates no temporary file.
    std::vector<Json> messages = ParseMessages(ReadAll(opt.input));
    std::optional<OutputFile> file;
    if (!toStdout) file.emplace(opt.output);
    int fd = toStdout ? 1 : file->fd();
    ParserPtr p = NewParser();
    Progress progress("encoded", !opt.quiet);
    for (size_t i = 0; i < messages.size(); ++i) {
        std::string where = "message " + std::to_string(i + 1);
        // The parser is reused, so it is reset before each message. The key can only follow
        // BuildMessage, which settles whether the message is enciphered, and must precede
        // WriteMessage. On standard output, messages before a failing one have already gone out.
        p->Reset(0);
        BuildMessage(p.get(), messages[i], where);
        if (p->GetEncrypt() != 0) {
            if (!opt.key) throw UsageError(where + " is enciphered: give the key (--key-file, ZELK_KEY or --key)");
            p->SetKey(opt.key->data());
        }
        if (!WriteMessage(p.get(), fd, &progress, CarriedHeaderOf(messages[i], where)))
            throw InputError(where + " could not be encoded: " + WhyNotSent(p.get(), messages[i]));
    }
    progress.Done();
    if (file) file->Commit();
    return kExitOk;
}

int Decode(const std::optional<Key>& key, const std::string& input, const std::string& filesDir, bool quiet,
           bool keepFailedFiles) {
    // Owns only a file opened here; standard input stays open.
    UniqueFd owned;
    int fd = 0;
    if (input != "-") {
        owned = UniqueFd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
        if (!owned) throw InputError("cannot open " + input + ": " + std::strerror(errno));
        fd = owned.get();
    }
    Receiver receiver(key, FilesDirOrDefault(filesDir));
    receiver.SetKeepFailedFiles(keepFailedFiles);
    Progress progress("decoded", !quiet);
    // A regular file says how much there is to read; from a pipe the total
    // is what the headers have announced so far.
    struct stat st{};
    bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (sized) progress.SetTotal(static_cast<uint64_t>(st.st_size));
    std::vector<uint8_t> buf(65536);
    // Clears the progress display before the line and flushes after it, so a reader on a pipe gets
    // each message as soon as it is decoded.
    auto print = [&progress](Json&& j) {
        progress.Clear();
        std::cout << DumpLine(j) << '\n' << std::flush;
    };
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw InputError(std::string("cannot read the input: ") + std::strerror(errno), receiver.offset());
        if (n == 0) break;
        // Reads cut the stream at arbitrary places, so one message may span several calls; the
        // blocks must go to the same receiver in order.
        receiver.Feed(buf.data(), static_cast<size_t>(n), print);
        if (!sized) progress.SetTotal(receiver.announced());
        progress.Add(static_cast<uint64_t>(n));
    }
    receiver.Finish();
    progress.Done();
    return kExitOk;
}

int Inspect(const std::optional<Key>& key, const std::string& input) {
    UniqueFd owned;
    int fd = 0;
    if (input != "-") {
        owned = UniqueFd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
        if (!owned) throw InputError("cannot open " + input + ": " + std::strerror(errno));
        fd = owned.get();
    }
    // Prints through the buffered C stream, hence the flush when an exception passes.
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
        // What was dissected before the fault comes before the error.
        std::fflush(stdout);
        throw;
    }
    return kExitOk;
}

}  // namespace zelktool
