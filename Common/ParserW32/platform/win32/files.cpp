// Win32 file services.
#include <windows.h>

#include <cstring>

#include "platform/platform.h"

namespace zelk::platform {

namespace {

// Kernel handles carry 32 significant bits, so one fits a FileHandle;
// INVALID_HANDLE_VALUE becomes kNoFile. CreateFileA never returns a null
// handle, so 0 stays "nothing open".
HANDLE Win(FileHandle h) { return ULongToHandle(h); }
FileHandle Handle(HANDLE h) {
    return h == INVALID_HANDLE_VALUE || h == nullptr ? kNoFile
                                                     : static_cast<FileHandle>(HandleToULong(h));
}

// FindFirstFileA takes a pattern: a name with wildcards would stand for some
// other file. No file can have '*' or '?' in its name, so such a name has none.
bool HasWildcard(const char* path) { return std::strpbrk(path, "*?") != nullptr; }

// Reads the size from the directory entry, so the file is never opened and another opener's
// sharing mode does not matter. A wildcard, a missing file and a directory all give -1.
int64_t Win32SizeByName(const char* path) {
    if (HasWildcard(path)) return -1;
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE) return -1;
    ::FindClose(search);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return -1;
    // Widened before the shift, since a DWORD has only 32 bits: high 1 and low 5 give 4294967301.
    return static_cast<int64_t>((static_cast<uint64_t>(found.nFileSizeHigh) << 32) |
                                found.nFileSizeLow);
}

// Sharing writes lets the open succeed while another handle is writing the file; deletion is not
// shared, so the file cannot be removed while this handle is open.
FileHandle Win32OpenForReading(const char* path) {
    return Handle(::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// CREATE_NEW makes the existence test and the creation one step: of two callers racing for a name,
// one gets the handle and the other kNoFile.
FileHandle Win32CreateExclusive(const char* path, bool* exists) {
    HANDLE h = ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (exists != nullptr) {
        // Asked only after a failure, because the last error can be left over from an earlier
        // call.
        DWORD error = h == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
        *exists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
    }
    return Handle(h);
}

int64_t Win32SizeOfOpen(FileHandle file) {
    DWORD high = 0;
    DWORD low = ::GetFileSize(Win(file), &high);
    // 0xFFFFFFFF is also the true low half of some sizes, such as 4294967295 bytes, so only the
    // error code tells failure apart.
    if (low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) return -1;
    return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

// Loops until size bytes have arrived or the file ends, so a result below size means end of file.
// An error gives -1 even if earlier rounds read something.
int64_t Win32Read(FileHandle file, void* buffer, uint32_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < size) {
        DWORD n = 0;
        if (!::ReadFile(Win(file), out + done, size - done, &n, nullptr)) return -1;
        if (n == 0) break;
        done += n;
    }
    return done;
}

bool Win32Write(FileHandle file, const void* data, uint32_t size) {
    const auto* in = static_cast<const unsigned char*>(data);
    uint32_t done = 0;
    while (done < size) {
        DWORD n = 0;
        // A write that succeeds with zero bytes counts as failure, otherwise the loop would never
        // end. Earlier rounds' bytes stay in the file.
        if (!::WriteFile(Win(file), in + done, size - done, &n, nullptr) || n == 0) return false;
        done += n;
    }
    return true;
}

void Win32Close(FileHandle file) {
    if (file != kNoFile) ::CloseHandle(Win(file));
}

bool Win32Remove(const char* path) { return ::DeleteFileA(path) != 0; }

// Filled by position: the order must match the members of FileOps.
constexpr FileOps kNative = {Win32SizeByName, Win32OpenForReading, Win32CreateExclusive,
                             Win32SizeOfOpen, Win32Read,           Win32Write,
                             Win32Close,      Win32Remove};

}  // namespace

const FileOps& NativeFiles() { return kNative; }

}  // namespace zelk::platform
