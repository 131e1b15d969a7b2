// The library's seam over the operating system: the temporary directory, the
// file services of the codec, a tick count and an unpredictable random source.
// One implementation per platform (platform/posix, platform/win32, a file for
// each service), and the services in force shared by all
// (platform/services.cpp): tests can put their own file services or random
// source in place of the platform's with the ...ForTesting calls.
#ifndef ZELKPARSER_PLATFORM_PLATFORM_H
#define ZELKPARSER_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelk::platform {

#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// An open file. kNoFile (0) is never a valid handle, so a slot's Value can
// hold one and 0 means "nothing open".
using FileHandle = uint32_t;
constexpr FileHandle kNoFile = 0;

// Size lookup and file access, each with the results the codec relies on.
struct FileOps {
    // Size of the file of that name in bytes, or -1 when there is none.
    int64_t (*SizeByName)(const char* path);
    // Opens an existing file for reading, shared for reading and writing with
    // others. kNoFile on failure.
    FileHandle (*OpenForReading)(const char* path);
    // Creates a new file, readable and writable by its owner only. Never opens
    // an existing file nor follows a link: a taken name fails. kNoFile on
    // failure; *exists is set true when the failure was that the name is taken.
    FileHandle (*CreateExclusive)(const char* path, bool* exists);
    // Size of an open file in bytes, or -1.
    int64_t (*SizeOfOpen)(FileHandle file);
    // Reads up to size bytes at the current position. Bytes read (0 at the
    // end), or -1 on failure.
    int64_t (*Read)(FileHandle file, void* buffer, uint32_t size);
    // Writes all size bytes; false when they could not all be written.
    bool (*Write)(FileHandle file, const void* data, uint32_t size);
    void (*Close)(FileHandle file);
    // Deletes a file by name; false on failure.
    bool (*Remove)(const char* path);
};

// The file services in force: the platform's own unless a test replaced them.
const FileOps& Files();
// The platform's own services, for tests that wrap them.
const FileOps& NativeFiles();
// Puts ops in force (null restores the platform's own). Not thread-safe:
// tests only, with no stream running.
void SetFileOpsForTesting(const FileOps* ops);

// Received files are named by a directory, one separator and
// kTempNameLetters letters, zero-terminated within kPathRoom characters.
constexpr std::size_t kPathRoom = 260;
constexpr std::size_t kTempNameLetters = 15;
// The longest directory (its own closing separator included) under which a
// received file can still be named.
constexpr std::size_t kLongestTempDirectory = kPathRoom - (1 + kTempNameLetters + 1);

// Writes the system's temporary directory, zero-terminated and ending with
// kPathSeparator, into out (capacity bytes). False if it does not fit.
bool TempDirectory(char* out, std::size_t capacity);

// Milliseconds since an arbitrary start, wrapping at 2^32.
uint32_t TickCount();

// A random source: fills size bytes at buffer; false on failure.
using RandomSource = bool (*)(void* buffer, std::size_t size);

// Fills buffer from the random source in force: the system's unpredictable
// source unless a test replaced it. False on failure.
bool RandomBytes(void* buffer, std::size_t size);
// The system's own source, for tests that wrap it.
bool NativeRandomBytes(void* buffer, std::size_t size);
// Puts source in force (null restores the system's). Not thread-safe: tests
// only, with no stream running.
void SetRandomSourceForTesting(RandomSource source);

// Sets size bytes at buffer to zero, also where the compiler sees nothing
// read them again (key material in memory about to be given back): the
// empty assembly statement tells it that the bytes are read after the clear.
inline void WipeBytes(void* buffer, std::size_t size) {
    std::memset(buffer, 0, size);
    __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

}  // namespace zelk::platform

#endif  // ZELKPARSER_PLATFORM_PLATFORM_H
