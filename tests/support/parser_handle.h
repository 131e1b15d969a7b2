// RAII ownership of a message object in tests: the header's own handle.
#ifndef ZELK_TESTS_PARSER_HANDLE_H
#define ZELK_TESTS_PARSER_HANDLE_H

#include <ZelkParser.h>

using ParserPtr = zelk::ParserPtr;

inline ParserPtr NewParser() { return zelk::MakeParser(); }

#endif  // ZELK_TESTS_PARSER_HANDLE_H
