// The block in front of a SAFEARRAY descriptor that carries FADF_HAVEVARTYPE:
// the descriptor sits kArrayPrefix bytes into its block, and the element type
// is kept as a 32-bit word in the last four bytes before it, where Windows
// keeps it and SafeArrayGetVartype reads it. Both the descriptors of the OLE
// layer of platforms that have none and the views the library hands out of
// received arrays are laid out so. Library-internal.
#ifndef ZELKPARSER_PLATFORM_ARRAY_PREFIX_H
#define ZELKPARSER_PLATFORM_ARRAY_PREFIX_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelk::platform {

constexpr std::size_t kArrayPrefix = 16;

// Writes the element type into the prefix of a block whose descriptor
// starts kArrayPrefix bytes in.
inline void NoteElementType(unsigned char* block, uint32_t elementType) {
    std::memcpy(block + kArrayPrefix - sizeof elementType, &elementType, sizeof elementType);
}

// The element type noted in front of a descriptor.
inline uint32_t NotedElementType(const void* descriptor) {
    uint32_t noted;
    std::memcpy(&noted, static_cast<const unsigned char*>(descriptor) - sizeof noted, sizeof noted);
    return noted;
}

}  // namespace zelk::platform

#endif  // ZELKPARSER_PLATFORM_ARRAY_PREFIX_H
