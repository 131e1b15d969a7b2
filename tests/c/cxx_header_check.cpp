// ZelkParser_c.h included first by a C++ host: its constants are the ones
// ZelkParser.h would have declared, with the same types, and the header
// that comes second declares nothing twice. Compiled only.
#include <ZelkParser_c.h>
#include <ZelkParser.h>

#include <type_traits>

namespace {

template <typename T, typename U>
constexpr bool Same(T a, U b) {
    return std::is_same_v<T, U> && a == b;
}

static_assert(Same(PT_BYTE, zelk::CodeOf(zelk::ParamType::Byte)));
static_assert(Same(PT_WORD, zelk::CodeOf(zelk::ParamType::Word)));
static_assert(Same(PT_DWORD, zelk::CodeOf(zelk::ParamType::DWord)));
static_assert(Same(PT_DATA, zelk::CodeOf(zelk::ParamType::Data)));
static_assert(Same(PT_VARIANT, zelk::CodeOf(zelk::ParamType::Variant)));
static_assert(Same(PT_GUID, zelk::CodeOf(zelk::ParamType::Guid)));
static_assert(Same(PT_STR, zelk::CodeOf(zelk::ParamType::Str)));
static_assert(Same(PT_FILE, zelk::CodeOf(zelk::ParamType::File)));
static_assert(std::is_same_v<decltype(MAX_BODY_LEN), const ZELK_ULONG>);

}  // namespace
