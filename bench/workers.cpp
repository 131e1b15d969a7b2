// N threads of one process against N separate processes doing the same
// work, started all at once by this program: the worked example's round trip
// with objects kept (Reset(0) between messages) and with fresh objects, and a
// control loop of malloc, memcpy and arithmetic that shares nothing either.
// Threads that share nothing hot run as fast as processes on the same cores;
// a ratio below 1 is what the threads share (a cache line two threads write,
// a lock) on top of what the machine itself shares.
//
//   workers [--trips N] [--reps R] [--counts 1,2,4,8,15]
//
// Prints one JSON object: for every work and worker count, the wall times of
// every repetition, threads and processes interleaved, in seconds. Each
// worker first makes a few trips of its own (its caches and pages warm),
// then waits until every worker is ready; the clock runs from the release to
// the last worker's end.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZelkParser.h"
#include "example.h"

namespace {

enum class Work { kKept, kFresh, kControl };
const char* NameOf(Work w) {
    switch (w) {
    case Work::kKept: return "kept";
    case Work::kFresh: return "fresh";
    case Work::kControl: return "control";
    }
    return "";
}

// One worker's loop; false when a trip failed.
bool RunTrips(Work work, long trips) {
    switch (work) {
    case Work::kKept: {
        CParser* s = AllocParser();
        CParser* r = AllocParser();
        bool ok = s != nullptr && r != nullptr;
        for (long i = 0; ok && i < trips; ++i) {
            bench::ExampleValues v;
            ok = bench::ExampleTrip(s, r, v) && bench::ExampleRight(v);
            s->Reset(0);
            r->Reset(0);
        }
        FreeParser(r);
        FreeParser(s);
        return ok;
    }
    case Work::kFresh: {
        bool ok = true;
        for (long i = 0; ok && i < trips; ++i) {
            CParser* s = AllocParser();
            CParser* r = AllocParser();
            bench::ExampleValues v;
            ok = s != nullptr && r != nullptr && bench::ExampleTrip(s, r, v) && bench::ExampleRight(v);
            FreeParser(r);
            FreeParser(s);
        }
        return ok;
    }
    case Work::kControl: {
        static const unsigned char message[33] = {2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        uint32_t sum = 0;
        for (long i = 0; i < trips; ++i) {
            auto* b = static_cast<unsigned char*>(std::malloc(64));
            if (b == nullptr) return false;
            std::memcpy(b, message, sizeof message);
            for (unsigned j = 0; j < sizeof message; ++j) sum = sum * 31 + b[j];
            benchmark::DoNotOptimize(b);
            std::free(b);
        }
        benchmark::DoNotOptimize(sum);
        return true;
    }
    }
    return false;
}

constexpr long kWarmTrips = 2000;

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double WithThreads(Work work, int n, long trips, bool& ok) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> allOk{true};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&] {
            bool fine = RunTrips(work, kWarmTrips);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
            }
            fine = RunTrips(work, trips) && fine;
            if (!fine) allOk = false;
        });
    }
    while (ready.load() < n) {
    }
    const auto t0 = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    const auto t1 = std::chrono::steady_clock::now();
    ok = ok && allOk;
    return Seconds(t0, t1);
}

double WithProcesses(Work work, int n, long trips, bool& ok) {
    int readyPipe[2];
    int goPipe[2];
    if (pipe(readyPipe) != 0 || pipe(goPipe) != 0) {
        ok = false;
        return 0;
    }
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(readyPipe[0]);
            close(goPipe[1]);
            bool fine = RunTrips(work, kWarmTrips);
            const char one = 1;
            if (write(readyPipe[1], &one, 1) != 1) _exit(1);
            char byte = 0;
            (void)!read(goPipe[0], &byte, 1);  // returns 0 when the parent closes its end
            fine = RunTrips(work, trips) && fine;
            _exit(fine ? 0 : 1);
        }
        if (pid < 0) {
            ok = false;
            break;
        }
        children.push_back(pid);
    }
    close(readyPipe[1]);
    close(goPipe[0]);
    for (std::size_t got = 0; got < children.size();) {
        char byte = 0;
        if (read(readyPipe[0], &byte, 1) != 1) break;
        ++got;
    }
    const auto t0 = std::chrono::steady_clock::now();
    close(goPipe[1]);  // releases every child at once
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    }
    const auto t1 = std::chrono::steady_clock::now();
    close(readyPipe[0]);
    return Seconds(t0, t1);
}

std::vector<int> ParseCounts(const char* text) {
    std::vector<int> counts;
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p) break;
        if (v > 0) counts.push_back(static_cast<int>(v));
        p = *end == ',' ? end + 1 : end;
    }
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    long trips = 200000;
    int reps = 5;
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<int> counts = {1, 2, 4, 8, all};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--trips") == 0) trips = std::strtol(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--counts") == 0) counts = ParseCounts(argv[i + 1]);
    }
    bool ok = true;
    std::printf("{\"trips\": %ld, \"cores\": %d, \"runs\": [", trips, all);
    const char* sep = "";
    for (Work work : {Work::kKept, Work::kFresh, Work::kControl}) {
        for (int n : counts) {
            std::string threads, processes;
            for (int r = 0; r < reps; ++r) {
                // Alternated, so that a burst of load falls on both.
                const bool threadsFirst = r % 2 == 0;
                double t = 0, p = 0;
                if (threadsFirst) t = WithThreads(work, n, trips, ok);
                p = WithProcesses(work, n, trips, ok);
                if (!threadsFirst) t = WithThreads(work, n, trips, ok);
                threads += (r ? ", " : "") + std::to_string(t);
                processes += (r ? ", " : "") + std::to_string(p);
            }
            std::printf("%s\n  {\"work\": \"%s\", \"workers\": %d, \"threads\": [%s], \"processes\": [%s]}", sep,
                        NameOf(work), n, threads.c_str(), processes.c_str());
            std::fflush(stdout);
            sep = ",";
        }
    }
    std::printf("\n], \"ok\": %s}\n", ok ? "true" : "false");
    return ok ? 0 : 1;
}
