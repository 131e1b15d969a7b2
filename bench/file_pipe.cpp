// A file parameter sent through a pipe and received into a directory, timed
// beside `cat` of the same file through the same kind of pipe, with the peak
// memory of both ends.
//
//   file_pipe [--size BYTES] [--runs N] [--dir DIR] [--zelk ZELK]
//
// Makes a source file of BYTES bytes (default 256 MiB) in DIR (default: the
// system's temporary directory), then N times (default 5), in turn:
//   ours:     a child process streams a message carrying the file out into
//             a pipe (StreamOut, each piece written as it comes); this
//             process reads the pipe in 64 KiB reads and feeds them to
//             StreamInEx, which writes the contents into a new file in DIR;
//   gathered: the same, the sender collecting pieces into 64 KiB writes;
//   cat:      a child process runs `cat SOURCE` into the pipe; this process
//             reads it the same way and writes the bytes into a file in DIR.
// With --zelk, two more, over a loopback TCP connection to this process:
//   zelk_send:  `ZELK send` of a message carrying the file (the tool gathers
//               pieces into large writes and waits for this end's close);
//               this process decodes as above;
//   cat_socket: `cat SOURCE` with its output on a connected socket; this
//               process writes the bytes into a file in DIR.
// Each received file is compared with the source and deleted. Prints one JSON
// object: median seconds and MB/s of each, and the peak resident memory of
// the receiving process and of the largest sending child of ours, in KiB.
// Run with --size 0 it is the empty run that the peaks are compared with:
// the same program, the same buffers, no contents to move.
// Exits non-zero when any transfer fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZelkParser.h"

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// Static so that an empty run touches the same memory as a full one.
unsigned char g_chunk[kChunk];
unsigned char g_compareA[kChunk];
unsigned char g_compareB[kChunk];

bool WriteAll(int fd, const unsigned char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

ssize_t ReadSome(int fd, unsigned char* data, std::size_t n) {
    for (;;) {
        const ssize_t r = read(fd, data, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

bool MakeSource(const std::string& path, uint64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    uint32_t x = 0x2468ace1u;
    bool ok = true;
    for (uint64_t done = 0; ok && done < size;) {
        for (auto& b : g_chunk) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<unsigned char>(x >> 24);
        }
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(kChunk, size - done));
        ok = WriteAll(fd, g_chunk, n);
        done += n;
    }
    return close(fd) == 0 && ok;
}

bool SameContents(const std::string& a, const std::string& b) {
    const int fa = open(a.c_str(), O_RDONLY);
    const int fb = open(b.c_str(), O_RDONLY);
    bool same = fa >= 0 && fb >= 0;
    while (same) {
        const ssize_t ra = ReadSome(fa, g_compareA, kChunk);
        ssize_t rb = 0;
        // Fill the same count from b, which may come in shorter reads.
        while (ra > 0 && rb < ra) {
            const ssize_t r = ReadSome(fb, g_compareB + rb, static_cast<std::size_t>(ra - rb));
            if (r <= 0) break;
            rb += r;
        }
        if (ra <= 0) {
            same = ra == 0 && ReadSome(fb, g_compareB, 1) == 0;
            break;
        }
        same = rb == ra && std::memcmp(g_compareA, g_compareB, static_cast<std::size_t>(ra)) == 0;
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct Transfer {
    bool ok = false;
    double seconds = 0;
    long senderPeakKiB = 0;
    std::string received;  // the file written on the receiving side; may be empty
};

// The sending child of ours. Each piece is written as it comes, or, with
// gather, pieces are collected into one 64 KiB write. Never returns.
[[noreturn]] void SendFile(int fd, const std::string& source, bool gather) {
    static unsigned char gathered[kChunk];
    std::size_t held = 0;
    CParser* s = AllocParser();
    if (s == nullptr) _exit(2);
    s->SetHeader(0x0010, 1, 0);
    s->AddFileParam(1, source.c_str());
    for (;;) {
        unsigned char* piece = nullptr;
        int len = 0;
        const int step = s->StreamOut(&piece, &len);
        if (step == STEP_ERROR || len < 0) _exit(3);
        const auto n = static_cast<std::size_t>(len);
        if (!gather) {
            if (!WriteAll(fd, piece, n)) _exit(4);
        } else {
            if (held + n > kChunk) {
                if (!WriteAll(fd, gathered, held)) _exit(4);
                held = 0;
            }
            std::memcpy(gathered + held, piece, n);
            held += n;
        }
        if (step == STEP_DONE) break;
    }
    if (held > 0 && !WriteAll(fd, gathered, held)) _exit(4);
    FreeParser(s);
    close(fd);
    _exit(0);
}

// Feeds what fd delivers to r, in 64 KiB reads, until the message is
// complete; false when fd ends first or the message is refused.
bool DecodeFrom(int fd, CParser* r) {
    for (;;) {
        const ssize_t n = ReadSome(fd, g_chunk, kChunk);
        if (n <= 0) return false;
        for (ssize_t off = 0; off < n;) {
            int used = 0;
            const int step = r->StreamInEx(g_chunk + off, static_cast<int>(n - off), &used);
            if (step == STEP_DONE) return true;
            if (step == STEP_ERROR || used <= 0) return false;
            off += used;
        }
    }
}

// Reads from in until its end, writing everything to out.
bool CopyTo(int in, int out) {
    for (;;) {
        const ssize_t n = ReadSome(in, g_chunk, kChunk);
        if (n == 0) return true;
        if (n < 0 || !WriteAll(out, g_chunk, static_cast<std::size_t>(n))) return false;
    }
}

bool ReadToEnd(int fd) {
    for (;;) {
        const ssize_t n = ReadSome(fd, g_chunk, kChunk);
        if (n <= 0) return n == 0;
    }
}

bool WaitChild(pid_t pid, long* peakKiB) {
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) return false;
    }
    if (peakKiB != nullptr) *peakKiB = ru.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Transfer RunOurs(const std::string& source, const std::string& dir, bool gather) {
    Transfer t;
    int fds[2];
    if (pipe(fds) != 0) return t;
    CParser* r = AllocParser();
    if (r == nullptr) return t;
    r->SetTempPath(dir.c_str());

    const double t0 = Now();
    const pid_t pid = fork();
    if (pid < 0) return t;
    if (pid == 0) {
        close(fds[0]);
        SendFile(fds[1], source, gather);
    }
    close(fds[1]);
    const bool done = DecodeFrom(fds[0], r);
    close(fds[0]);
    const bool childOk = WaitChild(pid, &t.senderPeakKiB);
    t.seconds = Now() - t0;

    char* name = nullptr;
    if (r->GetFileParam(1, &name) == 1 && name != nullptr) t.received = name;
    t.ok = done && childOk;
    FreeParser(r);
    return t;
}

Transfer RunCat(const std::string& source, const std::string& dir) {
    Transfer t;
    t.received = dir + "/file_pipe_cat.out";
    int fds[2];
    if (pipe(fds) != 0) return t;
    const int out = open(t.received.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) return t;

    const double t0 = Now();
    const pid_t pid = fork();
    if (pid < 0) return t;
    if (pid == 0) {
        close(fds[0]);
        if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(5);
        close(fds[1]);
        execlp("cat", "cat", source.c_str(), static_cast<char*>(nullptr));
        _exit(6);
    }
    close(fds[1]);
    bool ok = CopyTo(fds[0], out);
    close(fds[0]);
    ok = close(out) == 0 && ok;
    ok = WaitChild(pid, nullptr) && ok;
    t.seconds = Now() - t0;
    t.ok = ok;
    return t;
}

// A listening socket on a free loopback port; the port is stored.
int LoopbackListener(uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

int AcceptOne(int lfd) {
    for (;;) {
        const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

Transfer RunZelkSend(const std::string& zelk, const std::string& source, const std::string& dir) {
    Transfer t;
    const std::string json = dir + "/file_pipe_message." + std::to_string(getpid()) + ".json";
    if (FILE* f = std::fopen(json.c_str(), "w")) {
        std::fprintf(f, "{\"cmd\": 16, \"seq\": 1, \"params\": [{\"id\": 1, \"type\": \"file\", \"path\": \"%s\"}]}\n",
                     source.c_str());
        std::fclose(f);
    } else {
        return t;
    }
    uint16_t port = 0;
    const int lfd = LoopbackListener(port);
    CParser* r = AllocParser();
    if (lfd < 0 || r == nullptr) {
        unlink(json.c_str());
        return t;
    }
    r->SetTempPath(dir.c_str());
    const std::string target = "127.0.0.1:" + std::to_string(port);

    const double t0 = Now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        execl(zelk.c_str(), zelk.c_str(), "send", "-q", "--wait", "60", target.c_str(), json.c_str(),
              static_cast<char*>(nullptr));
        _exit(6);
    }
    bool ok = false;
    if (pid > 0) {
        const int fd = AcceptOne(lfd);
        // The sender waits for this end's close, so what follows the
        // message is read (and ignored) to the sender's end first.
        ok = fd >= 0 && DecodeFrom(fd, r) && ReadToEnd(fd);
        if (fd >= 0) close(fd);
        ok = WaitChild(pid, nullptr) && ok;
    }
    t.seconds = Now() - t0;
    close(lfd);
    unlink(json.c_str());
    char* name = nullptr;
    if (r->GetFileParam(1, &name) == 1 && name != nullptr) t.received = name;
    t.ok = ok;
    FreeParser(r);
    return t;
}

Transfer RunCatSocket(const std::string& source, const std::string& dir) {
    Transfer t;
    t.received = dir + "/file_pipe_cat_socket.out";
    uint16_t port = 0;
    const int lfd = LoopbackListener(port);
    if (lfd < 0) return t;
    const int out = open(t.received.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) {
        close(lfd);
        return t;
    }
    const double t0 = Now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || dup2(s, STDOUT_FILENO) < 0) _exit(5);
        close(s);
        execlp("cat", "cat", source.c_str(), static_cast<char*>(nullptr));
        _exit(6);
    }
    bool ok = pid > 0;
    if (ok) {
        const int fd = AcceptOne(lfd);
        ok = fd >= 0 && CopyTo(fd, out);
        if (fd >= 0) close(fd);
        ok = WaitChild(pid, nullptr) && ok;
    }
    ok = close(out) == 0 && ok;
    t.seconds = Now() - t0;
    close(lfd);
    t.ok = ok;
    return t;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string DefaultDir() {
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t size = 256ull << 20;
    int runs = 5;
    std::string dir = DefaultDir();
    std::string zelk;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            size = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--zelk" && i + 1 < argc) {
            zelk = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--size BYTES] [--runs N] [--dir DIR] [--zelk ZELK]\n", argv[0]);
            return 2;
        }
    }
    // Touch every buffer whatever the size, so the empty run is comparable.
    std::memset(g_chunk, 0, kChunk);
    std::memset(g_compareA, 0, kChunk);
    std::memset(g_compareB, 0, kChunk);

    const std::string source = dir + "/file_pipe_source." + std::to_string(getpid());
    if (!MakeSource(source, size)) {
        std::fprintf(stderr, "file_pipe: cannot make %s\n", source.c_str());
        return 1;
    }
    enum Kind { kOurs, kGathered, kCat, kZelkSend, kCatSocket, kKinds };
    const char* const names[kKinds] = {"ours", "gathered", "cat", "zelk_send", "cat_socket"};
    const int kinds = zelk.empty() ? kZelkSend : kKinds;
    std::vector<double> seconds[kKinds];
    long senderPeak = 0;
    bool ok = true;
    for (int i = 0; i < runs && ok; ++i) {
        for (int k = 0; k < kinds && ok; ++k) {
            const bool isOurs = k != kCat && k != kCatSocket;
            Transfer t = k == kZelkSend    ? RunZelkSend(zelk, source, dir)
                         : k == kCatSocket ? RunCatSocket(source, dir)
                         : isOurs          ? RunOurs(source, dir, k == kGathered)
                                           : RunCat(source, dir);
            // A file of 0 bytes travels as a record without contents: no file is made.
            const bool contentsRight = t.received.empty() ? size == 0 && isOurs : SameContents(source, t.received);
            if (!t.received.empty()) unlink(t.received.c_str());
            if (!t.ok || !contentsRight) {
                std::fprintf(stderr, "file_pipe: %s transfer %d failed (%s)\n", names[k], i,
                             t.ok ? "contents differ" : "stream failed");
                ok = false;
                break;
            }
            seconds[k].push_back(t.seconds);
            if (k == kOurs || k == kGathered) senderPeak = std::max(senderPeak, t.senderPeakKiB);
        }
    }
    unlink(source.c_str());
    if (!ok) return 1;

    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("{\"size\": %llu, \"runs\": %d", static_cast<unsigned long long>(size), runs);
    for (int k = 0; k < kinds; ++k) {
        const double s = Median(seconds[k]);
        std::printf(", \"%s_seconds\": %.6f, \"%s_MBps\": %.1f", names[k], s, names[k], s > 0 ? mb / s : 0.0);
    }
    std::printf(", \"receiver_peak_kib\": %ld, \"sender_peak_kib\": %ld}\n", self.ru_maxrss, senderPeak);
    return 0;
}
