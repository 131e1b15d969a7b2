// The exported free functions: message objects in and out of ParserPool.
//
// ParserPool hands out fresh blocks all zero, and a block given back comes
// out again as it went in (but for the pool's link in its first word, where
// the object's virtual table pointer lives). FreeParser gives blocks back
// with the whole parameter table empty (Reset(0) clears the counted slots,
// and the others are empty anyway) and the key wiped, so Construct finds the
// table empty without touching its 3 KiB, and no key outlives its object.
#include <new>

#include "ZelkParser.h"
#include "platform/platform.h"
#include "runtime/pools.h"

CParser* AllocParser() {
    void* block = zelk::runtime::AllocParserBlock();
    if (block == nullptr) return nullptr;
    return new (block) CParser();  // the constructor runs Construct
}

void FreeParser(CParser* parser) {
    if (parser == nullptr) return;
    zelk::platform::WipeBytes(parser->m_Key, sizeof parser->m_Key);
    parser->~CParser();  // Reset(0)
    zelk::runtime::FreeParserBlock(parser);
}

void ShrinkMemory() { zelk::runtime::ShrinkMemoryPool(); }
