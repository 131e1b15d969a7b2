// Decoding a byte stream of messages through the library: the chunks go to
// CParser::StreamInEx as they come, the bytes it used mark where each message
// ends, and the walker reads along to name records and to say exactly where
// and why a refused message went wrong.
#ifndef ZELK_TOOL_RECEIVER_H
#define ZELK_TOOL_RECEIVER_H

#include <ZelkParser.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "handles.h"
#include "message_json.h"
#include "wire_walker.h"

namespace zelktool {

using Key = std::array<unsigned char, 16>;

// The largest message the format can carry: a header and a 32-bit body.
constexpr uint64_t kFormatMaxMessage = kHeaderSize + 0xFFFFFFFFull;

class Receiver {
public:
    // Called once per complete message, before it is turned into JSON (the
    // parser still holds it, e.g. to send it back).
    using BeforeJson = std::function<void(CParser*)>;
    using OnMessage = std::function<void(Json&&)>;

    Receiver(const std::optional<Key>& key, const std::string& filesDir);
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // A message longer than this on the wire (or whose header announces
    // more) is refused. Default: the format's own limit.
    void SetMaxMessageSize(uint64_t bytes) { maxMessage_ = bytes; }
    // Files that arrived whole in a message that then failed are removed
    // (the default) or kept; either way the refusal names them.
    void SetKeepFailedFiles(bool keep) { keepFailedFiles_ = keep; }

    // Feeds one chunk. Throws InputError (with the stream offset) when a
    // message is refused; the receiver cannot be used afterwards. Whatever
    // it throws, the received files of the message that failed are removed
    // (unless kept, above; those of messages handed to onMessage stay).
    void Feed(const uint8_t* data, size_t n, const OnMessage& onMessage, const BeforeJson& before = nullptr);
    // Takes bytes up to the end of at most one message and returns how many
    // it took: fewer than n when a message ended before the chunk did.
    // Throws as Feed does.
    size_t TakeOne(const uint8_t* data, size_t n, const OnMessage& onMessage, const BeforeJson& before = nullptr);
    // The stream has ended: throws when it ended inside a message.
    void Finish();
    // The stream is given up inside a message (the connection closed for a
    // reason of the host's): its partial file is deleted and its complete
    // files are settled as for a refusal. Returns the words for the message
    // the host prints ("" when the message held no file).
    std::string Abandon();

    uint64_t offset() const { return offset_; }
    // The stream bytes of the messages whose headers have arrived: those
    // completed, and the one in progress at the length its header gives.
    uint64_t announced() const;
    size_t messages() const { return messages_; }
    // Bytes of a message started and not complete (0 between messages).
    bool inMessage() const { return inMessage_ && walker_.started(); }
    // An upper bound of the memory that the message in progress holds in
    // values, in the library and in the walker's copies.
    uint64_t held() const;

private:
    size_t TakeOneMessage(const uint8_t* data, size_t n, const OnMessage& onMessage, const BeforeJson& before);
    void RemoveFilesOfMessage();
    std::string Refusal() const;   // from the library's reason
    std::string Guess() const;     // the walker's, where the library gives none
    [[noreturn]] void Refuse(const std::string& why, uint64_t at);
    std::string SettleFiles();
    void CheckSize();

    ParserPtr p_;
    WireWalker walker_;
    bool inMessage_ = false;
    bool haveKey_ = false;
    bool keepFailedFiles_ = false;
    uint64_t maxMessage_ = kFormatMaxMessage;
    uint64_t offset_ = 0;
    uint64_t messageStart_ = 0;
    size_t messages_ = 0;
    uint64_t completedBytes_ = 0;   // of the messages completed
    std::string filesDir_;
    std::vector<std::string> files_;   // received files of the message being handed on
};

}  // namespace zelktool

#endif
