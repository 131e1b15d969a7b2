// Sizes of the number element types a SAFEARRAY can hold, shared by the
// library's VARIANT blobs and by the OLE Automation layer of platforms that
// have none. Library-internal.
#ifndef ZELKPARSER_PLATFORM_ELEMENT_SIZE_H
#define ZELKPARSER_PLATFORM_ELEMENT_SIZE_H

#include <cstdint>

#if defined(_WIN32)
#  include <windows.h>
#  include <oleauto.h>
#else
#  include "platform/oleauto.h"
#endif

namespace zelk::platform {

// Bytes of one element of an array of vt when vt is a number type (integers,
// reals, VT_BOOL, VT_ERROR, VT_CY, VT_DATE, VT_DECIMAL); 0 for every other
// type, those whose elements are or hold pointers included.
constexpr uint32_t NumberElementSize(unsigned vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_R4:
        case VT_INT:
        case VT_UINT:
        case VT_ERROR:
            return 4;
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_I8:
        case VT_UI8:
            return 8;
        case VT_DECIMAL:
            return 16;
        default:
            return 0;
    }
}

}  // namespace zelk::platform

#endif  // ZELKPARSER_PLATFORM_ELEMENT_SIZE_H
