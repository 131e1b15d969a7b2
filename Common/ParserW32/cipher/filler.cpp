// Filler bytes. Nobody examines them, but they make two encipherings of one
// body differ, so they should not be guessable: each thread runs its own
// small generator, seeded once from the system's random source. The C
// library's rand() is not used: its state is shared or predictable depending
// on the platform, and hosts reseed it for their own purposes.
#include <atomic>
#include <cstdint>

#include "cipher/cipher.h"
#include "cipher/filler.h"
#include "platform/platform.h"

namespace zelk::cipher {
namespace {

// Trivially constructible, so thread_local costs no per-thread initialiser.
struct FillerState {
    uint64_t state;
    bool seeded;
    FillerSource testSource;
    void* testContext;
};

thread_local FillerState tFiller;

std::atomic<uint64_t> gFallbackCounter{0};

uint64_t Mix64(uint64_t x) {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

void Seed(FillerState& s) {
    uint64_t seed = 0;
    if (!platform::RandomBytes(&seed, sizeof seed)) {
        // No system source: still differ between threads and runs.
        seed = Mix64(reinterpret_cast<uintptr_t>(&s)) ^
               Mix64(platform::TickCount() + (gFallbackCounter.fetch_add(1) << 32));
    }
    s.state = seed;
    s.seeded = true;
}

// splitmix64: one add and a mixing function per draw; plenty for filler.
unsigned char Draw(FillerState& s) {
    s.state += 0x9E3779B97F4A7C15ull;
    return static_cast<unsigned char>(Mix64(s.state) >> 56);
}

}  // namespace

unsigned char NextFiller() {
    FillerState& s = tFiller;
    if (s.testSource != nullptr) return s.testSource(s.testContext);
    if (!s.seeded) Seed(s);
    return Draw(s);
}

void SetFillerSourceForTesting(FillerSource source, void* context) {
    tFiller.testSource = source;
    tFiller.testContext = source != nullptr ? context : nullptr;
}

}  // namespace zelk::cipher
