// Decoding a byte stream of messages through the library: the chunks go to
// CParser::StreamInEx as they come, the bytes it used mark where each message
// ends, and the walker reads along to name records and to say exactly where
// and why a refused message went wrong.
#ifndef ZELK_TOOL_RECEIVER_H
#define ZELK_TOOL_RECEIVER_H

#include <ZelkParser.h>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "message_json.h"
#include "wire_walker.h"

namespace zelktool {

using Key = std::array<unsigned char, 16>;

class Receiver {
public:
    // Called once per complete message, before it is turned into JSON (the
    // parser still holds it, e.g. to send it back).
    using BeforeJson = std::function<void(CParser*)>;
    using OnMessage = std::function<void(Json&&)>;

    Receiver(const std::optional<Key>& key, const std::string& filesDir);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Feeds one chunk. Throws InputError (with the stream offset) when a
    // message is refused; the receiver cannot be used afterwards.
    void Feed(const uint8_t* data, size_t n, const OnMessage& onMessage, const BeforeJson& before = nullptr);
    // The stream has ended: throws when it ended inside a message.
    void Finish() const;

    uint64_t offset() const { return offset_; }
    size_t messages() const { return messages_; }

private:
    std::string Refusal() const;   // from the library's reason
    std::string Guess() const;     // the walker's, where the library gives none

    CParser* p_;
    WireWalker walker_;
    bool inMessage_ = false;
    bool haveKey_ = false;
    uint64_t offset_ = 0;
    uint64_t messageStart_ = 0;
    size_t messages_ = 0;
    std::string filesDir_;
};

}  // namespace zelktool

#endif
