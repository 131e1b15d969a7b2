// Plain POSIX TCP for listen and send: one poll loop each, no framework.
#ifndef ZELK_TOOL_NET_H
#define ZELK_TOOL_NET_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "message_json.h"
#include "progress.h"
#include "receiver.h"

namespace zelktool {

struct ListenOptions {
    std::string bind = "127.0.0.1";
    uint16_t port = 7070;
    bool echo = false;
    std::optional<Key> key;
    std::string filesDir;
    size_t count = 0;                      // stop after this many messages; 0: never
    const std::atomic<bool>* stop = nullptr;
    bool quiet = false;
};

// Opens the listening socket; returns it and stores the port actually bound.
int OpenListener(const std::string& bind, uint16_t port, uint16_t& bound);

// Serves connections on fd until the count is reached or *stop is set.
// Every message that arrives is passed to onMessage; refused streams are
// reported on stderr and their connection closed. Returns the number of
// connections that ended with a refused or truncated message.
size_t Serve(int fd, const ListenOptions& opt, const std::function<void(Json&&)>& onMessage);

struct SendOptions {
    std::string target;                   // HOST:PORT
    std::optional<Key> key;
    double waitSeconds = 2;
    std::string filesDir;
    bool quiet = false;
};

// Sends the messages and passes each reply that arrives within the wait to
// onReply. Throws InputError for a malformed message or reply.
void SendMessages(const SendOptions& opt, const std::vector<Json>& messages,
                  const std::function<void(Json&&)>& onReply);

}  // namespace zelktool

#endif
