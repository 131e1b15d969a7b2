// Argument-list builders: a message's parameters from one variable argument
// list. Each entry is an id, a type and the type's value arguments; an id
// whose low 8 bits are 255 ends the list.
#include <cstdarg>

#include "ZelkParser.h"
#include "message/arglist.h"
#include "message/slots.h"

using zelk::message::CParserInternals;

namespace {

constexpr unsigned kEndMark = 255;

// Reads entries up to the end mark, appending one parameter per entry
// through the Add operations, which keep their own rules (capacity, copies,
// refused kinds) and record the reason of a refusal. A type code outside the
// table takes no value argument and is refused with ZELK_E_BAD_TYPE.
void WalkEntries(CParser& parser, va_list args) {
    for (;;) {
        unsigned id = static_cast<unsigned>(va_arg(args, int)) & 0xFFu;
        if (id == kEndMark) return;
        auto pid = static_cast<unsigned char>(id);
        const unsigned code = static_cast<unsigned>(va_arg(args, int)) & 0xFFu;
        zelk::ParamType type{};
        if (!zelk::ParamTypeFromCode(code, &type)) {
            CParserInternals::SetError(parser, ZELK_E_BAD_TYPE);
            continue;
        }
        switch (type) {
            case zelk::ParamType::Byte:
                parser.AddByteParam(pid, static_cast<unsigned char>(va_arg(args, int)));
                break;
            case zelk::ParamType::Word:
                parser.AddWordParam(pid, static_cast<unsigned short>(va_arg(args, int)));
                break;
            case zelk::ParamType::DWord:
                parser.AddDWordParam(pid, static_cast<ZELK_ULONG>(va_arg(args, unsigned int)));
                break;
            case zelk::ParamType::Data: {
                const unsigned char* data = va_arg(args, const unsigned char*);
                auto length = static_cast<ZELK_ULONG>(va_arg(args, unsigned int));
                parser.AddDataParam(pid, data, length);
                break;
            }
            case zelk::ParamType::Variant:
                parser.AddVariantParam(pid, va_arg(args, const VARIANT*));
                break;
            case zelk::ParamType::Guid:
                // The one position holds a pointer to the GUID.
                zelk::message::AddGuidAt(parser, pid, va_arg(args, const GUID*));
                break;
            case zelk::ParamType::Str:
                parser.AddStrParam(pid, va_arg(args, const char*));
                break;
            case zelk::ParamType::File:
                parser.AddFileParam(pid, va_arg(args, const char*));
                break;
        }
    }
}

}  // namespace

// The walk runs under a catch-all for C++ exceptions. A fault through a bad
// pointer in an entry is no C++ exception and is not caught: the library is
// built without asynchronous exception handling, on Windows too.
// Every Add counts its slot only once it is whole, so a walk broken off
// leaves the entries before it added and nothing half-made.

void zelk::message::AddGuidAt(CParser& parser, unsigned char id, const GUID* guid) {
    if (guid != nullptr) {
        parser.AddGuidParam(id, *guid);
    } else {
        CParserInternals::SetError(parser, ZELK_E_BAD_ARGUMENT);
    }
}

int zelk::message::AddArgumentList(CParser& parser, va_list args) {
    try {
        WalkEntries(parser, args);
    } catch (...) {
        return 0;
    }
    return 1;
}

int CParser::SetParams(int reserved, ...) {
    va_list args;
    va_start(args, reserved);
    int reached = zelk::message::AddArgumentList(*this, args);
    va_end(args);
    return reached;
}

void CParser::SetHeaderV(unsigned short cmd, unsigned short seq, unsigned char encrypt, va_list args) {
    SetHeader(cmd, seq, encrypt);
    try {
        WalkEntries(*this, args);
    } catch (...) {
    }
}

// The list follows the encrypt flag, an unsigned char, which the caller
// promotes to int; va_start finds the list after it all the same on every
// calling convention the library is built for.
#if defined(__clang__)
#  pragma clang diagnostic push
#  pragma clang diagnostic ignored "-Wvarargs"
#endif
void CParser::SetHeaderEx(unsigned short cmd, unsigned short seq, unsigned char encrypt, ...) {
    va_list args;
    va_start(args, encrypt);
    SetHeaderV(cmd, seq, encrypt, args);
    va_end(args);
}
#if defined(__clang__)
#  pragma clang diagnostic pop
#endif
