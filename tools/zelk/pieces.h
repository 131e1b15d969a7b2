// The one loop that streams a message out of a CParser.
#ifndef ZELK_TOOL_PIECES_H
#define ZELK_TOOL_PIECES_H

#include <ZelkParser.h>

#include <cstddef>
#include <cstdint>

namespace zelktool {

// Streams the message p holds out from where its stream stands, handing every
// non-empty piece to sink(const uint8_t* bytes, size_t n), which returns
// false to stop. The piece is the library's buffer: valid only until the
// next call on p. True when the whole message went out; false when the
// library failed the stream (p->GetErrorCode() says why) or the sink stopped.
template <class Sink>
bool ForEachPiece(CParser* p, Sink&& sink) {
    for (;;) {
        unsigned char* piece = nullptr;
        int len = 0;
        int step = p->StreamOut(&piece, &len);
        if (step == STEP_ERROR) return false;
        if (len > 0 && !sink(static_cast<const uint8_t*>(piece), static_cast<size_t>(len))) return false;
        if (step == STEP_DONE) return true;
    }
}

}  // namespace zelktool

#endif
