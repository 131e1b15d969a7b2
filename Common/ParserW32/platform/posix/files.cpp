// POSIX file services.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace zelk::platform {

namespace {

// Handles are descriptors plus one, so that 0 stays "nothing open".
int Fd(FileHandle h) { return static_cast<int>(h) - 1; }
// Passing open's result straight in is enough: -1 becomes kNoFile, and descriptor 0 becomes handle
// 1. Going back, Fd(kNoFile) is -1, which the system calls reject.
FileHandle Handle(int fd) { return fd < 0 ? kNoFile : static_cast<FileHandle>(fd + 1); }

int64_t PosixSizeByName(const char* path) {
    struct stat st;
    // stat follows links, so a link to a regular file gives the target's size; a directory or
    // device counts as no file.
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

FileHandle PosixOpenForReading(const char* path) {
    return Handle(::open(path, O_RDONLY | O_CLOEXEC));
}

FileHandle PosixCreateExclusive(const char* path, bool* exists) {
    // The handle itself can only write; mode 0600 lets the owner open the file for reading later.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // errno is read before another call can change it, and *exists is also set false on success.
    if (exists != nullptr) *exists = fd < 0 && errno == EEXIST;
    return Handle(fd);
}

int64_t PosixSizeOfOpen(FileHandle file) {
    struct stat st;
    if (::fstat(Fd(file), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

int64_t PosixRead(FileHandle file, void* buffer, uint32_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    // One read may return less than asked: for 100 bytes, 60 and then 40 still give 100.
    while (done < size) {
        ssize_t n = ::read(Fd(file), out + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes already read by earlier passes are not reported, though the file position has
            // moved past them.
            return -1;
        }
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

// On false, a leading part of the data may already be in the file.
bool PosixWrite(FileHandle file, const void* data, uint32_t size) {
    const auto* in = static_cast<const unsigned char*>(data);
    uint32_t done = 0;
    while (done < size) {
        ssize_t n = ::write(Fd(file), in + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that makes no progress would be retried forever.
        if (n <= 0) return false;
        done += static_cast<uint32_t>(n);
    }
    return true;
}

void PosixClose(FileHandle file) {
    if (file != kNoFile) ::close(Fd(file));
}

bool PosixRemove(const char* path) { return ::unlink(path) == 0; }

// Entries follow the member order of FileOps; each signature differs, so a swapped pair does not
// compile.
constexpr FileOps kNative = {PosixSizeByName, PosixOpenForReading, PosixCreateExclusive,
                             PosixSizeOfOpen, PosixRead,           PosixWrite,
                             PosixClose,      PosixRemove};

}  // namespace

const FileOps& NativeFiles() { return kNative; }

}  // namespace zelk::platform
