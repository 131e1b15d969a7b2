// The exported free functions, and ParserPool, whose blocks they construct
// message objects in.
//
// ParserPool hands out fresh blocks all zero, and a block given back comes
// out again as it went in (but for the pool's link in its first word, where
// the object's virtual table pointer lives). FreeParser gives an object's
// block back in the state the constructor makes, which is all zero but for
// m_NeedReturn: it releases what the object holds (Reset(0) clears the
// counted slots, and the others are empty anyway), clears the rest of the
// state and wipes the key. So the constructor writes two words of the 3.5 KiB
// (message/parser.cpp), and no key or received byte outlives its object.
#include "message/factory.h"

#include <new>

#include "ZelkParser.h"
#include "message/slots.h"
#include "platform/platform.h"
#include "runtime/pool.h"
#include "runtime/pools.h"

using zelk::message::CParserInternals;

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
    return new (block) CParser();
}

void FreeParser(CParser* parser) {
    if (parser == nullptr) return;
    CParser& p = *parser;
    // An object holds blocks and files only through its counted slots, its
    // piece and its enciphered block. The slots are Reset(0)'s to release
    // (open files, values half received); most objects have none by now,
    // having been reset already, but for the piece Reset(0) keeps.
    if (p.m_ParamCount != 0) p.Reset(0);
    CParserInternals::ReleaseStreamBlocks(p, false);
    // The state the constructor expects (see above). The staged bytes of the
    // last message go too, and the key is wiped: WipeBytes' barrier also
    // keeps every store before it. The object is not destroyed: it holds
    // nothing any more, and the next object is constructed over it.
    CParserInternals::ClearMessage(p);
    CParserInternals::RewindStream(p);
    p.m_TempPath[0] = '\0';
    zelk::platform::WipeBytes(p.m_Stage, sizeof p.m_Stage);
    zelk::platform::WipeBytes(p.m_Key, sizeof p.m_Key);
    zelk::message::FreeParserBlock(parser);
}

void ShrinkMemory() { zelk::runtime::ShrinkMemoryPool(); }

namespace zelk::testing {

std::size_t LiveParserBlocks() { return g_parserPool.LiveBlocks(); }

}  // namespace zelk::testing
