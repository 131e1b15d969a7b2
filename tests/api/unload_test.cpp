// The DLL loaded and unloaded by a host while its threads live on. A private
// copy of ZelkParser.dll is loaded, so that this test's load and unload are
// the only ones it sees: unloading frees its pools and must leave nothing
// behind that a thread could still call when it ends later.
#if defined(_WIN32) && !defined(ZELKPARSER_STATIC)  // the DLL only

#include <gtest/gtest.h>
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <ZelkParser.h>

namespace {

using AllocFn = CParser* (*)();
using FreeFn = void (*)(CParser*);
using ShrinkFn = void (*)();

struct Copy {
    std::string path;
    HMODULE module = nullptr;
    AllocFn alloc = nullptr;
    FreeFn free = nullptr;
    ShrinkFn shrink = nullptr;

    bool Load() {
        module = LoadLibraryA(path.c_str());
        if (module == nullptr) return false;
        alloc = reinterpret_cast<AllocFn>(reinterpret_cast<void*>(GetProcAddress(module, "_Z11AllocParserv")));
        free = reinterpret_cast<FreeFn>(reinterpret_cast<void*>(GetProcAddress(module, "_Z10FreeParserP7CParser")));
        shrink = reinterpret_cast<ShrinkFn>(reinterpret_cast<void*>(GetProcAddress(module, "_Z12ShrinkMemoryv")));
        return alloc != nullptr && free != nullptr && shrink != nullptr;
    }
    void Unload() {
        FreeLibrary(module);
        module = nullptr;
    }
};

std::string PrivateCopyOfTheDll() {
    char original[MAX_PATH];
    HMODULE loaded = GetModuleHandleA("ZelkParser.dll");
    if (loaded == nullptr || GetModuleFileNameA(loaded, original, MAX_PATH) == 0) return {};
    char dir[MAX_PATH];
    if (GetTempPathA(MAX_PATH, dir) == 0) return {};
    std::string copy = std::string(dir) + "ZelkParserUnload" + std::to_string(GetCurrentProcessId()) + ".dll";
    if (!CopyFileA(original, copy.c_str(), FALSE)) return {};
    return copy;
}

// Objects taken and given back on the calling thread, which so gets a cache
// of its own in that copy's pools.
bool UseOnThisThread(const Copy& lib) {
    CParser* objects[8];
    for (CParser*& p : objects) {
        p = lib.alloc();
        if (p == nullptr) return false;
    }
    for (CParser* p : objects) lib.free(p);
    lib.shrink();
    return true;
}

TEST(DllUnload, ThreadsThatUsedTheLibraryMayEndAfterItIsGone) {
    Copy lib;
    lib.path = PrivateCopyOfTheDll();
    ASSERT_FALSE(lib.path.empty());

    for (int round = 0; round < 2; ++round) {  // loading again after an unload works too
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(lib.Load());
        ASSERT_TRUE(UseOnThisThread(lib));

        std::mutex m;
        std::condition_variable cv;
        bool used = false, ok = false, unloaded = false;
        std::thread worker([&] {
            bool result = UseOnThisThread(lib);
            std::unique_lock<std::mutex> lock(m);
            used = true;
            ok = result;
            cv.notify_all();
            cv.wait(lock, [&] { return unloaded; });
            // Ends now: nothing of the unloaded copy may run.
        });
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return used; });
        }
        EXPECT_TRUE(ok);
        lib.Unload();
        EXPECT_EQ(GetModuleHandleA(lib.path.c_str()), nullptr) << "the copy is really gone";
        {
            std::lock_guard<std::mutex> lock(m);
            unloaded = true;
        }
        cv.notify_all();
        worker.join();
    }
    DeleteFileA(lib.path.c_str());
}

}  // namespace

#endif
