// Echo round trips of the worked example over loopback TCP: through
// `zelk listen --echo` and through a plain asio echo server of the same
// bytes (the transport's floor), in the same run. Each connection sends a
// batch of 100 messages in one write and reads the 100 echoes back; an
// iteration is one batch on every connection. Items are messages.
//
//   echo_bench --zelk PATH [benchmark flags]
//
// Without --zelk only the plain server is measured. `zelk listen --threads 4`
// is measured on 64 connections beside one thread.
#include <ZelkParser.h>

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "example.h"

namespace {

using asio::ip::tcp;

// Used both to build the batch and to count items, so the reported message rate stays right if it
// changes.
constexpr int kBatch = 100;

// Streams the example out once and repeats its bytes: 100 messages of 33 bytes make a batch of
// 3300.
std::vector<unsigned char> Batch() {
    zelk::ParserPtr p = zelk::MakeParser();
    bench::BuildExample(p.get());
    std::vector<unsigned char> one;
    for (;;) {
        unsigned char* piece = nullptr;
        int len = 0;
        int step = p->StreamOut(&piece, &len);
        if (step == STEP_ERROR) std::abort();
        // Each piece is copied before the next StreamOut call, and before the test for STEP_DONE,
        // because the last piece arrives together with that step.
        one.insert(one.end(), piece, piece + len);
        if (step == STEP_DONE) break;
    }
    std::vector<unsigned char> all;
    for (int i = 0; i < kBatch; ++i) all.insert(all.end(), one.begin(), one.end());
    return all;
}

// The floor: bytes read are written back as they are, one thread.
class PlainEcho {
public:
    // Port 0 lets the system choose a free port, which port() reads back. The first accept is
    // queued before the thread starts; otherwise run() would find no work and return at once.
    PlainEcho() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        Accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~PlainEcho() {
        // An accept is always pending, so run() would not end by itself. The join must follow,
        // before the members the thread uses are destroyed.
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    // One connection. Its pending handler holds a shared pointer to it, so it lives as long as an
    // operation is outstanding and goes, closing the socket, when a handler returns without
    // starting another.
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(tcp::socket s) : socket(std::move(s)) {}
        void Read() {
            socket.async_read_some(asio::buffer(buf), [self = shared_from_this()](std::error_code ec, size_t n) {
                if (ec) return;
                asio::async_write(self->socket, asio::buffer(self->buf.data(), n),
                                  [self](std::error_code wec, size_t) {
                                      // The next read waits for the whole write, since both use
                                      // the same buffer.
                                      if (!wec) self->Read();
                                  });
            });
        }
        tcp::socket socket;
        std::vector<unsigned char> buf = std::vector<unsigned char>(65536);
    };
    void Accept() {
        acceptor_.async_accept([this](std::error_code ec, tcp::socket s) {
            if (!ec) {
                s.set_option(tcp::no_delay(true));
                std::make_shared<Session>(std::move(s))->Read();
            }
            Accept();
        });
    }
    // Declared first because the acceptor is built on it, and so destroyed last.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// `zelk listen --echo` as a child process, stopped at the end.
class ZelkListener {
public:
    ZelkListener(const std::string& zelk, int threads) {
        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/zelk-echo-bench-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        dir_ = dir;
        const std::string portFile = dir_ + "/port";
        const std::string threadArg = std::to_string(threads);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Keeps the child's output out of the benchmark report. The child leaves through _exit
            // so that it neither runs the parent's exit handlers nor flushes its copied stdio
            // buffers.
            if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
            std::vector<std::string> args{zelk, "listen", "--echo", "-q", "--port", "0", "--port-file", portFile,
                                          "--files-dir", dir_};
            if (threads > 1) {
                args.push_back("--threads");
                args.push_back(threadArg);
            }
            // The pointers lead into the strings of args, so args must not change from here until
            // execv.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(zelk.c_str(), argv.data());
            _exit(127);
        }
        // Polls for the port the child writes to its file, up to 200 times 20 ms, about 4 seconds.
        // If none appears port_ stays 0, which RunEcho reports as no server.
        for (int i = 0; i < 200 && port_ == 0; ++i) {
            std::ifstream f(portFile);
            unsigned p = 0;
            if (f >> p) port_ = static_cast<unsigned short>(p);
            else ::usleep(20000);
        }
    }
    ~ZelkListener() {
        // After a failed fork pid_ is -1, and kill with -1 would signal every process this user
        // may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        // rmdir takes only an empty directory, so the port file goes first, after the child has
        // ended.
        std::remove((dir_ + "/port").c_str());
        ::rmdir(dir_.c_str());
    }
    unsigned short port() const { return port_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

// Globals because the benchmark functions receive only their state. The two listeners stay null
// when no --zelk is given.
std::string g_zelk;
std::unique_ptr<PlainEcho> g_plain;
std::unique_ptr<ZelkListener> g_zelk1;
std::unique_ptr<ZelkListener> g_zelk4;

// Every connection sends a batch and reads its echo back; one client
// thread drives them all.
void RunEcho(benchmark::State& state, unsigned short port) {
    if (port == 0) {
        state.SkipWithError("no server");
        return;
    }
    const int conns = static_cast<int>(state.range(0));
    const std::vector<unsigned char> batch = Batch();
    asio::io_context io;
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < conns; ++i) {
        sockets.emplace_back(io);
        sockets.back().connect({asio::ip::address_v4::loopback(), port});
        sockets.back().set_option(tcp::no_delay(true));
    }
    // Each buffer is exactly one batch long, so async_read completes only when the full echo has
    // arrived.
    std::vector<std::vector<unsigned char>> back(conns, std::vector<unsigned char>(batch.size()));
    bool failed = false;
    for (auto _ : state) {
        for (int i = 0; i < conns; ++i) {
            // i is captured by value because the handlers run later, inside io.run(), when this
            // loop has ended.
            asio::async_write(sockets[i], asio::buffer(batch), [&, i](std::error_code ec, size_t) {
                if (ec) failed = true;
                else
                    asio::async_read(sockets[i], asio::buffer(back[i]), [&](std::error_code rec, size_t) {
                        if (rec) failed = true;
                    });
            });
        }
        io.run();
        // run() returns once every write and read has finished and leaves the context stopped;
        // without restart() the next iteration's run() would return immediately.
        io.restart();
        if (failed) {
            state.SkipWithError("the echo failed");
            break;
        }
    }
    if (!failed && back[0] != batch) state.SkipWithError("the echo differs");
    // With 64 connections one iteration counts 64 * 100 = 6400 messages.
    state.SetItemsProcessed(state.iterations() * conns * kBatch);
}

void BM_EchoPlainAsio(benchmark::State& state) { RunEcho(state, g_plain->port()); }
void BM_EchoZelkListen(benchmark::State& state) { RunEcho(state, g_zelk1 ? g_zelk1->port() : 0); }

void BM_EchoZelkListenThreads4(benchmark::State& state) { RunEcho(state, g_zelk4 ? g_zelk4->port() : 0); }

// Wall-clock time is used because the servers work in other threads or processes, which the client
// thread's CPU time would leave out.
BENCHMARK(BM_EchoPlainAsio)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_EchoZelkListen)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_EchoZelkListenThreads4)->Arg(64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        // Takes --zelk and its path out of the arguments before the benchmark library parses the
        // rest. A final --zelk without a path is passed on like any other argument.
        if (std::strcmp(argv[i], "--zelk") == 0 && i + 1 < argc) {
            g_zelk = argv[++i];
            continue;
        }
        rest.push_back(argv[i]);
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    g_plain = std::make_unique<PlainEcho>();
    if (!g_zelk.empty()) {
        g_zelk1 = std::make_unique<ZelkListener>(g_zelk, 1);
        g_zelk4 = std::make_unique<ZelkListener>(g_zelk, 4);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stops the servers here, while main is still running, instead of leaving it to the
    // destruction of globals.
    g_zelk1.reset();
    g_zelk4.reset();
    g_plain.reset();
    return 0;
}
