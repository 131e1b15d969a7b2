// The exported free functions: message objects in and out of ParserPool.
#include <new>

#include "ZelkParser.h"
#include "runtime/pools.h"

CParser* AllocParser() {
    void* block = zelk::runtime::AllocParserBlock();
    if (block == nullptr) return nullptr;
    return new (block) CParser();  // the constructor runs Construct
}

void FreeParser(CParser* parser) {
    if (parser == nullptr) return;
    parser->~CParser();  // Reset(0)
    zelk::runtime::FreeParserBlock(parser);
}

void ShrinkMemory() { zelk::runtime::ShrinkMemoryPool(); }
