// The exported free functions, and ParserPool, whose blocks they construct
// message objects in.
//
// ParserPool hands out fresh blocks all zero, and a block given back comes
// out again as it went in (but for the pool's link in its first word, where
// the object's virtual table pointer lives). FreeParser gives blocks back
// with the whole parameter table empty (Reset(0) clears the counted slots,
// and the others are empty anyway) and the key wiped, so Construct finds the
// table empty without touching its 3 KiB, and no key outlives its object.
#include "message/factory.h"

#include <new>

#include "ZelkParser.h"
#include "platform/platform.h"
#include "runtime/pool.h"
#include "runtime/pools.h"

namespace {

using zelk::runtime::kParserPoolFirstBin;

// Whole cache lines per object. Every trip writes an object's first line
// (header fields, first slots) and its last (step, direction, error), and the
// blocks of threads that have ended go back to a shared list, from which the
// next threads take them in any order: blocks of 54 and a quarter lines then
// put two threads' objects in one line, and threads that share nothing
// visible ran at half the speed of as many processes (bench/workers).
constexpr zelk::runtime::SizeClasses kParserTable =
    zelk::runtime::FixedClass(zelk::runtime::WholeLines(static_cast<uint32_t>(sizeof(CParser))));
static_assert(kParserTable.size[0] % zelk::runtime::kCacheLine == 0, "no two objects share a cache line");
static_assert(kParserPoolFirstBin + kParserTable.count <= zelk::runtime::kCacheBins,
              "the thread caches have a bin for ParserPool");
zelk::runtime::Pool g_parserPool{kParserTable, kParserPoolFirstBin, true};

}  // namespace

namespace zelk::message {

void* AllocParserBlock() {
    return zelk::runtime::TakeBlock(g_parserPool, kParserPoolFirstBin, kParserTable.size[0], 0);
}

void FreeParserBlock(void* block) {
    zelk::runtime::GiveBlock(g_parserPool, kParserTable, kParserPoolFirstBin, block);
}

}  // namespace zelk::message

CParser* AllocParser() {
    void* block = zelk::message::AllocParserBlock();
    if (block == nullptr) return nullptr;
    return new (block) CParser();  // the constructor runs Construct
}

void FreeParser(CParser* parser) {
    if (parser == nullptr) return;
    zelk::platform::WipeBytes(parser->m_Key, sizeof parser->m_Key);
    parser->CParser::~CParser();  // Reset(0); no class derives from CParser
    zelk::message::FreeParserBlock(parser);
}

void ShrinkMemory() { zelk::runtime::ShrinkMemoryPool(); }

namespace zelk::testing {

std::size_t LiveParserBlocks() { return g_parserPool.LiveBlocks(); }

}  // namespace zelk::testing
