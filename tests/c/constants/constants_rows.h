// A row of a constants table in C++: the value with its type's size and sign.
#ifndef ZELK_TESTS_CONSTANTS_ROWS_H
#define ZELK_TESTS_CONSTANTS_ROWS_H

#include <type_traits>

#include "constants.h"

#define ZELK_CXX_ROW(name)                                                        \
    {#name, static_cast<long long>(name), static_cast<unsigned>(sizeof(name)),    \
     std::is_signed_v<std::remove_cv_t<decltype(name)>> ? 1 : 0},

extern const ZelkConstant kConstantsCHeaderCxx[];  // c_header_first.cpp

#endif
