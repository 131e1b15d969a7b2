// Filler bytes for the padded stream (library-internal).
#ifndef ZELKPARSER_CIPHER_FILLER_H
#define ZELKPARSER_CIPHER_FILLER_H

namespace zelk::cipher {

// The next filler byte for the calling thread: from the test source if one
// is set on this thread, else from the thread's own generator.
unsigned char NextFiller();

}  // namespace zelk::cipher

#endif  // ZELKPARSER_CIPHER_FILLER_H
