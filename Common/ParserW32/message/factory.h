// ParserPool: one CParser per block (message/factory.cpp).
//
// A fresh block is all zero, and a block handed out again holds what it held
// when it was given back, but for its first pointer-sized word (the pool's
// link while it is free).
#ifndef ZELKPARSER_MESSAGE_FACTORY_H
#define ZELKPARSER_MESSAGE_FACTORY_H

#include <cstddef>

namespace zelk::message {

// A block of sizeof(CParser) bytes, or null.
void* AllocParserBlock();
// Gives a block from AllocParserBlock back. Null is ignored, and so is
// memory ParserPool did not hand out.
void FreeParserBlock(void* block);

}  // namespace zelk::message

namespace zelk::testing {

// Number of ParserPool blocks currently handed out.
std::size_t LiveParserBlocks();

}  // namespace zelk::testing

#endif  // ZELKPARSER_MESSAGE_FACTORY_H
