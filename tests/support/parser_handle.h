// RAII ownership of a message object in tests.
#ifndef ZELK_TESTS_PARSER_HANDLE_H
#define ZELK_TESTS_PARSER_HANDLE_H

#include <memory>

#include <ZelkParser.h>

struct ParserDeleter {
    void operator()(CParser* p) const { FreeParser(p); }
};
using ParserPtr = std::unique_ptr<CParser, ParserDeleter>;

inline ParserPtr NewParser() { return ParserPtr(AllocParser()); }

#endif  // ZELK_TESTS_PARSER_HANDLE_H
