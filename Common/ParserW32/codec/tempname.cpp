// Names for received files: the directory, a separator and 15 capital letters
// from the system's unpredictable source. A peer cannot guess the name of a
// file before it exists, and the decoder creates it exclusively, so a name
// someone else took first is never opened.
#include "codec/tempname.h"

#include <cstddef>
#include <cstring>

#include "platform/platform.h"

namespace zelk::codec {

namespace {

constexpr std::size_t kNameRoom = zelk::platform::kPathRoom;
constexpr std::size_t kLetters = zelk::platform::kTempNameLetters;
// Directory, separator, letters and terminator must fit in kNameRoom.
constexpr std::size_t kNameOverhead = 1 + kLetters + 1;

// Random bytes at or above this are dropped, so that every letter is equally
// likely: 234 = 9 * 26.
constexpr unsigned kUnbiasedLimit = 256 - 256 % 26;

}  // namespace

int MakeTempFileName(const char* directory, char* name) {
    std::size_t length = 0;
    while (length < kNameRoom && directory[length] != '\0') ++length;
    if (length + kNameOverhead > kNameRoom) return 0;

    std::memcpy(name, directory, length);
    name[length] = zelk::platform::kPathSeparator;

    char* letters = name + length + 1;
    std::size_t made = 0;
    unsigned char pool[32];
    while (made < kLetters) {
        if (!zelk::platform::RandomBytes(pool, sizeof pool)) return 0;
        for (unsigned char b : pool) {
            if (b >= kUnbiasedLimit) continue;
            letters[made++] = static_cast<char>('A' + b % 26);
            if (made == kLetters) break;
        }
    }
    letters[kLetters] = '\0';
    return 1;
}

}  // namespace zelk::codec
