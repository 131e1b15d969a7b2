// The hostile-peer and fault campaign: loops that throw at the library what
// peers, file systems and memory shortages do, checking after every run what
// must hold whatever happens: no crash or sanitizer report (the program runs
// in the sanitizer builds), every call returns, a finished plain message
// streams out again as the bytes it came in, a failed message leaves no
// partial file, no block and no descriptor is left behind.
//
//   campaign VECTOR_DIR SCRATCH_DIR [--scale N] [--threads-only] [--full-fs DIR]
//
// Prints its figures (inputs tried, faults injected, ...) and exits non-zero
// on the first violation. Deterministic: every random choice comes from a
// fixed seed.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZelkParser.h"
#include "platform/platform.h"
#include "message/factory.h"
#include "runtime/pools.h"

using zelk::runtime::AllocMemory;
using zelk::runtime::FreeMemory;

namespace {

using Bytes = std::vector<unsigned char>;
namespace files = zelk::platform;

// Shared by the senders and receivers here. FeedStream sets it for inputs taken from enciphered
// vectors, which must have been made with this same key.
constexpr unsigned char kKey[16] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                    0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

// Ends the whole process at once, also when called from a worker thread. Being noreturn, it lets
// functions such as StreamOutAll end with it instead of a return value.
[[noreturn]] void Violation(const std::string& what) {
    std::fprintf(stderr, "campaign: VIOLATION: %s\n", what.c_str());
    std::exit(1);
}

using Parser = zelk::ParserPtr;

Parser NewParser() {
    Parser p = zelk::MakeParser();
    // For use only while no allocation fault is armed. The workloads in AllocationFaults call
    // AllocParser themselves, because there a null result is an expected outcome.
    if (!p) Violation("AllocParser gave null outside a fault");
    return p;
}

Bytes ReadAll(const std::string& path) {
    // A file that cannot be opened reads as empty, so a comparison with non-empty contents fails
    // without a separate check.
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Gives full paths, in whatever order the directory yields them. A directory that cannot be opened
// looks the same as an empty one.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                out.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
    }
    return out;
}

void EmptyDir(const std::string& dir) {
    for (const auto& f : Entries(dir)) unlink(f.c_str());
}

// The listing counts the descriptor it has open on the directory itself. That adds the same one to
// each call, so two results can be compared but neither is the exact number.
int OpenDescriptors() { return static_cast<int>(Entries("/proc/self/fd").size()); }

std::string WithSlash(const std::string& dir) { return dir + "/"; }

// Streams the whole message out; false on STEP_ERROR.
bool StreamOutAll(CParser& p, Bytes& out) {
    out.clear();
    // The cap of 4194304 calls turns a stream that never ends into a reported violation instead of
    // a hang.
    for (int calls = 0; calls < (1 << 22); ++calls) {
        unsigned char* piece = nullptr;
        int len = 0;
        int step = p.StreamOut(&piece, &len);
        if (step == STEP_ERROR) return false;
        // Copied before the step is examined, since the last piece can arrive together with
        // STEP_DONE.
        out.insert(out.end(), piece, piece + len);
        if (step == STEP_DONE) return true;
    }
    Violation("StreamOut never reached STEP_DONE");
}

// Feeds bytes in chunks cut by the chunker, message after message, as a host
// does. For each message that ends: the result and the bytes it used.
struct Outcome {
    int step;
    // Both count bytes of the input: start is the offset of the message's first byte, used its
    // length up to where it finished or failed.
    std::size_t start, used;
};

std::vector<Outcome> FeedStream(const Bytes& in, const std::function<std::size_t()>& chunk,
                                const std::string& dir, bool withKey, std::size_t* finished) {
    std::vector<Outcome> out;
    std::size_t pos = 0;
    Parser p = NewParser();
    p->SetTempPath(WithSlash(dir).c_str());
    if (withKey) p->SetKey(kKey);
    std::size_t start = 0;
    Bytes plain;
    while (pos < in.size()) {
        // The chunker must return at least 1, or pos would never move on. It may return more than
        // is left, and the excess is cut off here.
        std::size_t n = std::min(chunk(), in.size() - pos);
        std::size_t off = 0;
        // One chunk can hold the end of one message and the start of the next, so it is offered
        // again from off until it is used up.
        while (off < n) {
            int used = -1;
            int step = p->StreamInEx(in.data() + pos + off, static_cast<int>(n - off), &used);
            if (used < 0 || static_cast<std::size_t>(used) > n - off) Violation("StreamInEx used out of range");
            off += static_cast<std::size_t>(used);
            if (step == STEP_DONE || step == STEP_ERROR) {
                // Counted from the start of the input, not of the chunk: with pos 30 and 3 bytes
                // of the chunk used, a message that began at 0 ends at 33.
                std::size_t end = pos + off;
                out.push_back({step, start, end - start});
                if (step == STEP_DONE) {
                    ++*finished;
                    // A finished plain message streams out as it came in; but a
                    // header alone that counts parameters has no records to
                    // send, and command 0 is no message to send.
                    if (p->GetEncrypt() == 0 && p->HaveData() && !(end - start == 11 && p->GetParamCount() != 0)) {
                        // Reset(1) readies the parser for streaming while the received parameters
                        // must stay, since they are about to be sent. Reset(0) below is the one
                        // used between messages.
                        p->Reset(1);
                        if (!StreamOutAll(*p, plain)) {
                            std::fprintf(stderr, "code %d, %zu bytes:", p->GetErrorCode(), end - start);
                            for (std::size_t k = 0; k < std::min<std::size_t>(60, end - start); ++k) std::fprintf(stderr, " %02x", in[start + k]);
                            std::fprintf(stderr, "\n");
                            Violation("a received message cannot stream out again");
                        }
                        // The records decide where a message ends; a header that
                        // announced another body length goes out corrected.
                        Bytes came(in.begin() + static_cast<std::ptrdiff_t>(start),
                                   in.begin() + static_cast<std::ptrdiff_t>(end));
                        // Bytes 7 to 10 of the 11-byte header hold the body length. Copying them
                        // from the output excludes just that field from the comparison. The size
                        // test keeps the copy inside both buffers.
                        if (plain.size() == came.size() && came.size() >= 11)
                            std::copy(plain.begin() + 7, plain.begin() + 11, came.begin() + 7);
                        if (plain != came) Violation("a received plain message streams out other bytes");
                    }
                } else if (p->GetErrorCode() == ZELK_E_NONE) {
                    Violation("a failed message gives no reason");
                }
                p->Reset(0);
                EmptyDir(dir);  // whole files of earlier messages: not this loop's concern
                start = end;
                if (step == STEP_ERROR) return out;  // no resynchronisation: the stream is lost
            } else if (used == 0) {
                // A call that uses nothing and leaves the message open would be repeated with the
                // same bytes for ever.
                Violation("StreamInEx took nothing and did not end the message");
            }
        }
        pos += n;
    }
    // The input ends inside a message: abandon it.
    // (Files that arrived whole stay, as they do for a failed message: the
    // file workloads below put the file last, where a failure can only leave
    // it partial, and check that nothing stays.)
    p->Reset(0);
    EmptyDir(dir);
    return out;
}

struct Figures {
    // Totals for the report main prints. A run that meets a violation never gets that far, so they
    // describe successful campaigns only.
    std::size_t inputs = 0, finished = 0, fileFaults = 0, allocFaults = 0, roundTrips = 0, fullFs = 0;
};

// ---- hostile input ------------------------------------------------------------

// An intact vector is one message, finished, that used every byte.
bool WholeMessage(const std::vector<Outcome>& outcome, std::size_t size) {
    return outcome.size() == 1 && outcome[0].step == STEP_DONE && outcome[0].start == 0 && outcome[0].used == size;
}

void HostileInput(const std::vector<std::pair<std::string, Bytes>>& vectors, const std::string& dir, int scale,
                  Figures& fig) {
    // One generator serves all vectors in turn, so the mutations a vector gets depend on the order
    // and number of those before it.
    std::mt19937 rng(20261218);
    for (const auto& vector : vectors) {
        const std::string& name = vector.first;
        const Bytes& bytes = vector.second;  // a lambda below takes it: no structured binding
        // Vectors are told apart by file name: the prefix enc_ means that the parser needs the
        // key.
        bool enc = name.rfind("enc_", 0) == 0;
        // Every split into two chunks, and byte by byte.
        for (std::size_t cut = 1; cut < bytes.size(); cut += (bytes.size() > 2000 ? 7 : 1)) {
            // The first call returns cut and later ones the full size, which FeedStream trims to
            // the remainder. A 33-byte vector with cut 10 arrives as 10 and 23 bytes. Vectors over
            // 2000 bytes are cut at every seventh position only.
            bool first = true;
            auto outcome = FeedStream(bytes, [&] { std::size_t c = first ? cut : bytes.size(); first = false; return c; },
                                      dir, enc, &fig.finished);
            ++fig.inputs;
            if (!WholeMessage(outcome, bytes.size())) Violation(name + " split at " + std::to_string(cut));
        }
        auto outcome = FeedStream(bytes, [] { return std::size_t{1}; }, dir, enc, &fig.finished);
        ++fig.inputs;
        if (!WholeMessage(outcome, bytes.size())) Violation(name + " fed byte by byte");
        // Mutations, fed in random chunk sizes.
        for (int m = 0; m < 400 * scale; ++m) {
            Bytes b = bytes;
            int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits && !b.empty(); ++e) {
                // The loop condition has ruled out an empty b, which an earlier truncation to
                // length 0 can leave, so the modulus is never 0.
                std::size_t at = rng() % b.size();
                switch (rng() % 6) {
                    case 0: b[at] ^= static_cast<unsigned char>(1u << (rng() % 8)); break;
                    case 1: b[at] = static_cast<unsigned char>(rng()); break;
                    case 2: b.resize(at); break;
                    case 3: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<unsigned char>(rng())); break;
                    case 4: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
                    // Appends the beginning of the intact vector, so that more input follows the
                    // message. Earlier insertions can make b longer than the vector, hence the
                    // min.
                    case 5: b.insert(b.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at, bytes.size()))); break;
                }
            }
            std::size_t maxChunk = 1 + rng() % 5000;
            // The result is not examined, because a mutated message may rightly finish or fail;
            // the checks inside FeedStream are what count. Every fifth mutation of an enciphered
            // vector is fed without the key.
            FeedStream(b, [&] { return 1 + rng() % maxChunk; }, dir, enc && (m % 5 != 0), &fig.finished);
            ++fig.inputs;
        }
    }
}

// ---- file faults --------------------------------------------------------------

// The file services with the n-th call (of any kind) failing.
std::atomic<long> g_callsLeft{-1};
// Only ever grows. FileFaults compares it before and after a round to learn whether the armed call
// was reached.
std::atomic<long> g_faultsHit{0};
// A negative count means disarmed. Armed with 2, two calls pass, the third fails, and the count is
// then -1, so one arming gives one fault. The load and the store are separate steps, so the
// countdown is exact only while a single thread makes file calls.
bool Fail() {
    long left = g_callsLeft.load();
    if (left < 0) return false;
    g_callsLeft.store(left - 1);
    if (left == 0) {
        ++g_faultsHit;
        return true;
    }
    return false;
}
const files::FileOps& Native() { return files::NativeFiles(); }
// The entries stand in the order of FileOps's members. Close always goes through and is not
// counted, so a descriptor still open after a fault was never closed by the library.
const files::FileOps kFaulty = {
    [](const char* path) -> int64_t { return Fail() ? -1 : Native().SizeByName(path); },
    [](const char* path) { return Fail() ? files::kNoFile : Native().OpenForReading(path); },
    [](const char* path, bool* exists) { return Fail() ? files::kNoFile : Native().CreateExclusive(path, exists); },
    [](files::FileHandle f) -> int64_t { return Fail() ? -1 : Native().SizeOfOpen(f); },
    [](files::FileHandle f, void* buf, uint32_t size) -> int64_t { return Fail() ? -1 : Native().Read(f, buf, size); },
    [](files::FileHandle f, const void* data, uint32_t size) { return Fail() ? false : Native().Write(f, data, size); },
    [](files::FileHandle f) { Native().Close(f); },
    [](const char* path) { return Fail() ? false : Native().Remove(path); },
};

// Writes a 20000-byte file at path, leaves it there for the caller to unlink, and puts the message
// that carries it into wire. The fixed seed gives the same contents on each call.
Bytes FileMessage(const std::string& path, Bytes* wire) {
    Bytes contents(20000);
    std::mt19937 rng(7);
    for (auto& c : contents) c = static_cast<unsigned char>(rng());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the parser reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(contents.data()),
                                                static_cast<std::streamsize>(contents.size()));
    Parser p = NewParser();
    p->SetHeader(0x0301, 1, 0);
    p->AddByteParam(1, 7);
    p->AddStrParam(2, "file follows");
    p->AddFileParam(3, path.c_str());  // last: a failure anywhere leaves it partial or absent
    if (!StreamOutAll(*p, *wire)) Violation("the file message does not stream out");
    return contents;
}

void FileFaults(const std::string& dir, Figures& fig) {
    // Placed beside the scratch directory, not in it, because any entry found inside after a
    // failed receive counts as a partial file.
    std::string source = dir + "-source.bin";
    Bytes wire;
    Bytes contents = FileMessage(source, &wire);
    files::SetFileOpsForTesting(&kFaulty);
    // Each round fails call number n once while sending and once while receiving, with n growing
    // until neither run makes that many calls.
    for (long n = 0;; ++n) {
        long hitBefore = g_faultsHit;
        int fds = OpenDescriptors();
        // Sending: a failed call fails the stream and gives a reason.
        {
            Parser p = NewParser();
            p->SetHeader(0x0301, 1, 0);
            p->AddFileParam(3, source.c_str());
            // Armed only now, so that n counts the file calls made while streaming and not those
            // of the setup above.
            g_callsLeft = n;
            Bytes out;
            bool ok = StreamOutAll(*p, out);
            // Disarmed before the parser is destroyed at the end of the block, so its clean-up
            // runs on working file services.
            g_callsLeft = -1;
            if (!ok && p->GetErrorCode() == ZELK_E_NONE) Violation("a failed file send gives no reason");
        }
        // Receiving, in 1000-byte chunks.
        {
            Parser p = NewParser();
            p->SetTempPath(WithSlash(dir).c_str());
            g_callsLeft = n;
            int step = STEP_IDLE;
            for (std::size_t at = 0; at < wire.size() && step != STEP_DONE && step != STEP_ERROR;) {
                int used = 0;
                int len = static_cast<int>(std::min<std::size_t>(1000, wire.size() - at));
                step = p->StreamInEx(wire.data() + at, len, &used);
                if (used < 0 || used > len) Violation("StreamInEx used out of range under a file fault");
                // Without this check the loop would offer the same bytes again without end, as at
                // only advances by what was used.
                if (used == 0 && step != STEP_DONE && step != STEP_ERROR)
                    Violation("StreamInEx took nothing under a file fault at call " + std::to_string(n) +
                              " and did not end the message (step " + std::to_string(step) + ", byte " +
                              std::to_string(at) + ")");
                at += static_cast<std::size_t>(used);
            }
            g_callsLeft = -1;
            // Finishing despite an injected fault is accepted, provided the received file is
            // complete and identical.
            if (step == STEP_DONE) {
                char* name = nullptr;
                if (!p->GetFileParam(3, &name) || ReadAll(name) != contents) Violation("a received file differs");
            } else if (step == STEP_ERROR && p->GetErrorCode() == ZELK_E_NONE) {
                Violation("a failed file receive gives no reason");
            }
            bool done = step == STEP_DONE;
            // Destroyed before the directory is examined, so that clean-up left to the parser's
            // destruction has happened by then. The result was saved in done because step alone
            // says nothing about the files.
            p.reset();
            if (!done && !Entries(dir).empty()) Violation("a failed receive left a partial file");
        }
        EmptyDir(dir);
        if (OpenDescriptors() != fds) Violation("a file fault left a descriptor open");
        if (g_faultsHit == hitBefore) break;  // both runs passed the n-th call: every point was tried
        // A round adds up to 2, one for the send and one for the receive. It adds 1 when only the
        // longer of the two still reaches the n-th call.
        fig.fileFaults += static_cast<std::size_t>(g_faultsHit - hitBefore);
    }
    // Null puts the native file services back for the workloads that follow.
    files::SetFileOpsForTesting(nullptr);
    unlink(source.c_str());
}

// ---- allocation failure -------------------------------------------------------

void AllocationFaults(const std::string& dir, Figures& fig) {
    std::string source = dir + "-source.bin";
    Bytes fileWire;
    FileMessage(source, &fileWire);
    // The inputs for the receiving workloads are built before any fault is armed. Their data
    // parameters borrow bytes from fileWire, which is longer than 20000 and so covers the 2000,
    // 3000 and 5000 taken from it.
    Bytes example;
    {
        Parser p = NewParser();
        p->SetHeader(0x0102, 7, 0);
        p->AddByteParam(1, 0x2A);
        p->AddDataParam(2, fileWire.data(), 3000);
        p->AddStrParam(4, "hi");
        StreamOutAll(*p, example);
    }
    Bytes enciphered;
    {
        Parser p = NewParser();
        p->SetHeader(0x0102, 7, 1);
        p->SetKey(kKey);
        p->AddStrParam(4, "secret");
        p->AddDataParam(5, fileWire.data(), 2000);
        StreamOutAll(*p, enciphered);
    }
    // Each workload says whether it went through whole; failing the n-th
    // allocation for n = 0, 1, 2, ... reaches every allocation it makes.
    auto receive = [&](const Bytes& wire, bool key) {
        CParser* p = AllocParser();
        // Allocating the parser is itself one of the points that can fail; the run then counts as
        // not whole and the next n is tried.
        if (p == nullptr) return false;
        p->SetTempPath(WithSlash(dir).c_str());
        if (key) p->SetKey(kKey);
        int used = 0;
        int step = p->StreamInEx(wire.data(), static_cast<int>(wire.size()), &used);
        bool done = step == STEP_DONE;
        if (step == STEP_ERROR && p->GetErrorCode() == ZELK_E_NONE) Violation("a receive short of memory gives no reason");
        FreeParser(p);
        if (!done && !Entries(dir).empty()) Violation("a receive short of memory left a partial file");
        EmptyDir(dir);
        return done;
    };
    auto send = [&](bool withFile, bool enc) {
        CParser* p = AllocParser();
        if (p == nullptr) return false;
        p->SetHeader(0x0102, 7, enc ? 1 : 0);
        p->SetKey(kKey);
        p->AddStrParam(4, "hi");
        p->AddDataParam(5, fileWire.data(), 5000);
        if (withFile) p->AddFileParam(3, source.c_str());
        // A parameter that could not be stored shows here only as a smaller count. The stream may
        // still succeed without it, so success alone would not prove that the workload went
        // through whole.
        bool whole = p->GetParamCount() == (withFile ? 3 : 2);
        Bytes out;
        bool ok = StreamOutAll(*p, out);
        if (!ok && p->GetErrorCode() == ZELK_E_NONE) Violation("an encode short of memory gives no reason");
        FreeParser(p);
        return whole && ok;
    };
    const std::vector<std::pair<const char*, std::function<bool()>>> workloads = {
        {"encode", [&] { return send(false, false); }},
        {"file send", [&] { return send(true, false); }},
        {"enciphered encode", [&] { return send(false, true); }},
        {"decode", [&] { return receive(example, false); }},
        {"file receive", [&] { return receive(fileWire, false); }},
        {"enciphered decode", [&] { return receive(enciphered, true); }},
    };
    for (const auto& [name, run] : workloads) {
        // The baseline is taken afresh for each workload, after the inputs are built, so only
        // blocks left by its own runs are noticed.
        const std::size_t blocks = zelk::testing::LiveMemoryBlocks();
        const std::size_t parsers = zelk::testing::LiveParserBlocks();
        for (long n = 0;; ++n) {
            if (n > 10000) Violation(std::string(name) + " never went through");
            zelk::testing::FailAllocationsAfter(n);
            bool whole = run();
            // Disarmed before the block counts are read, and also before Violation or the next
            // workload can allocate.
            zelk::testing::FailAllocationsAfter(-1);
            if (zelk::testing::LiveMemoryBlocks() != blocks || zelk::testing::LiveParserBlocks() != parsers)
                Violation(std::string(name) + ": blocks left after a failed allocation at point " + std::to_string(n));
            // The leak check above has already covered this run too. A workload that fails at
            // points 0 to 4 and goes through at 5 adds 5 to the figure.
            if (whole) break;
            ++fig.allocFaults;
        }
    }
    unlink(source.c_str());
}

// ---- a file system that fills up --------------------------------------------

void FullFileSystem(const std::string& mount, const std::string& dir, Figures& fig) {
    Bytes wire;
    std::string source = dir + "-source.bin";
    FileMessage(source, &wire);  // made outside the small file system, received into it
    unlink(source.c_str());
    for (int round = 0;; ++round) {
        // Up to 64 files of 20000 bytes are received, 1280000 bytes in all, so the mounted file
        // system must have less free space than that.
        if (round == 64) Violation("the small file system never filled up");
        // Counted anew each round, since files from successful rounds stay. A failed receive must
        // leave exactly this number behind.
        const std::size_t before = Entries(mount).size();
        Parser p = NewParser();
        p->SetTempPath(WithSlash(mount).c_str());
        int used = 0;
        int step = p->StreamInEx(wire.data(), static_cast<int>(wire.size()), &used);
        ++fig.fullFs;
        if (step == STEP_DONE) continue;  // room left: the file stays, the next round has less
        if (step != STEP_ERROR) Violation("a receive into a full file system neither ended nor failed");
        if (p->GetErrorCode() == ZELK_E_NONE) Violation("a full file system gives no reason");
        // The parser goes first, so a partial file it removes on destruction is gone before the
        // entries are counted.
        p.reset();
        if (Entries(mount).size() != before) Violation("a failed receive into a full file system left a file");
        break;
    }
    EmptyDir(mount);
}

// ---- threads ------------------------------------------------------------------

void Threads(int scale, Figures& fig) {
    constexpr int kThreads = 16;
    std::atomic<std::size_t> trips{0};
    std::mutex handOff;
    std::vector<void*> passed;  // blocks allocated on one thread, freed on another
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run. The rest is shared by reference and outlives them, as they are joined
        // below.
        pool.emplace_back([&, t] {
            Bytes wire;
            for (int i = 0; i < 2000 * scale; ++i) {
                Parser out = NewParser();
                out->SetHeader(0x0102, static_cast<unsigned short>(i), 0);
                out->AddByteParam(1, static_cast<unsigned char>(t));
                out->AddStrParam(4, "hi");
                if (!StreamOutAll(*out, wire)) Violation("a threaded encode failed");
                Parser in = NewParser();
                int used = 0;
                if (in->StreamInEx(wire.data(), static_cast<int>(wire.size()), &used) != STEP_DONE)
                    Violation("a threaded decode failed");
                unsigned char b = 0;
                // Each thread marks its messages with its own number, 0 to 15. Another number
                // coming back would mean that threads had mixed up their state or blocks.
                if (!in->GetByteParam(1, &b) || b != t) Violation("a threaded message came back wrong");
                // Sizes run from 16 to 1024 bytes in steps of 16, so many different block sizes
                // change hands.
                void* block = AllocMemory(static_cast<ZELK_ULONG>(16 + (i % 64) * 16));
                // Guards passed until the iteration ends. Declared after both parsers, the lock is
                // released before they are destroyed, so their memory is freed with the threads
                // running in parallel.
                std::lock_guard<std::mutex> lock(handOff);
                passed.push_back(block);
                // At most 64 blocks wait. The oldest is freed by whichever thread pushes the next
                // one, often not the thread that allocated it.
                if (passed.size() > 64) {
                    FreeMemory(passed.front());
                    passed.erase(passed.begin());
                }
                ++trips;
            }
        });
    }
    for (auto& th : pool) th.join();
    // No lock is needed once every thread has been joined. This frees the blocks still waiting.
    for (void* b : passed) FreeMemory(b);
    // With 16 threads and 2000 rounds each, a scale of 1 gives 32000.
    fig.roundTrips = trips;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: campaign VECTOR_DIR SCRATCH_DIR [--scale N] [--threads-only] [--full-fs DIR]\n");
        return 2;
    }
    // SCRATCH_DIR must be a directory kept for this program: its files are deleted again and
    // again, whoever made them. The same happens to the --full-fs directory at the end of its
    // workload.
    std::string vectorDir = argv[1], dir = argv[2], fullFs;
    int scale = 1;
    bool threadsOnly = false;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--scale" && i + 1 < argc) scale = std::atoi(argv[++i]);
        else if (a == "--threads-only") threadsOnly = true;
        else if (a == "--full-fs" && i + 1 < argc) fullFs = argv[++i];
    }
    Figures fig;
    if (!threadsOnly) {
        std::vector<std::pair<std::string, Bytes>> vectors;
        for (const auto& path : Entries(vectorDir)) {
            // Only names ending in .bin, with something before the ending, are taken. The
            // directory part is cut off because HostileInput looks for enc_ at the start of the
            // name.
            if (path.size() > 4 && path.compare(path.size() - 4, 4, ".bin") == 0)
                vectors.emplace_back(path.substr(path.rfind('/') + 1), ReadAll(path));
        }
        // An empty list would let the hostile-input loops pass without trying anything.
        if (vectors.empty()) Violation("no vectors in " + vectorDir);
        HostileInput(vectors, dir, scale, fig);
        FileFaults(dir, fig);
        AllocationFaults(dir, fig);
        if (!fullFs.empty()) FullFileSystem(fullFs, dir, fig);
    }
    Threads(scale, fig);
    std::printf("campaign figures\n");
    std::printf("  hostile inputs tried          %zu (messages finished: %zu)\n", fig.inputs, fig.finished);
    std::printf("  file-service faults injected  %zu\n", fig.fileFaults);
    std::printf("  allocation faults injected    %zu\n", fig.allocFaults);
    std::printf("  full file system receives     %zu\n", fig.fullFs);
    std::printf("  round trips on 16 threads     %zu\n", fig.roundTrips);
    // A constant, since Violation exits the program before this point can be reached.
    std::printf("  violations                    0\n");
    return 0;
}
