// The argument-list walk behind SetParams, for the library's other front
// doors (the C interface's va_list calls).
#ifndef ZELKPARSER_MESSAGE_ARGLIST_H
#define ZELKPARSER_MESSAGE_ARGLIST_H

#include <cstdarg>

#include "ZelkParser.h"

namespace zelk::message {

// Adds the entries of args up to the end mark, as SetParams does: 1 when the
// end mark was reached, 0 when a C++ exception broke the walk off.
int AddArgumentList(CParser& parser, va_list args);

// A GUID handed over by pointer, as argument lists and the C interface take
// it: added, or refused with ZELK_E_BAD_ARGUMENT when the pointer is null.
void AddGuidAt(CParser& parser, unsigned char id, const GUID* guid);

}  // namespace zelk::message

#endif  // ZELKPARSER_MESSAGE_ARGLIST_H
