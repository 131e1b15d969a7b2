// TCP for listen and send, on asio (stream.h). The listener never blocks
// on one peer: each connection has a bounded queue of replies, and every
// resource a peer can make it hold (descriptors, memory, time) has a limit.
// A peer learns of a message it lost: the listener closes with a reset
// whenever it has not taken everything the peer sent, and the sender exits
// 1 unless the listener closed in order after reading its last byte.
#ifndef ZELK_TOOL_NET_H
#define ZELK_TOOL_NET_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handles.h"
#include "message_json.h"
#include "progress.h"
#include "receiver.h"
#include "tls.h"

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
    size_t maxConnections = 1024;          // more wait in the kernel's backlog
    double idleTimeout = 300;              // seconds without a byte either way
    double writeTimeout = 30;              // seconds a full reply queue may wait for its reader
    size_t maxQueue = 1 << 20;             // bytes of replies waiting per connection
    uint64_t maxMessageSize = kFormatMaxMessage;
    uint64_t maxMemory = 256u << 20;       // values of messages in progress and replies, all connections
    bool keepFailedFiles = false;
    unsigned threads = 1;                  // loops serving connections, each connection served by one
    std::shared_ptr<TlsContext> tls;       // set: every connection speaks TLS
};

// Opens the listening socket; returns it and stores the port actually bound.
// Serve takes its own copy into its acceptor.
UniqueFd OpenListener(const std::string& bind, uint16_t port, uint16_t& bound);

// Serves connections on fd until the count is reached or *stop is set, on
// opt.threads threads. Every message that arrives is turned into its line
// by lineOf (on any of the threads, at once) and the lines a thread's
// io_context gathered while its ready handlers ran go to output together
// (one at a time): a batch costs one write, and a reader sees whole lines. Refused streams, limits passed and
// timeouts are reported on stderr and their connection closed. Returns the
// number of connections that ended with a message lost: refused,
// truncated, beyond a limit, or given up by a timeout.
size_t Serve(int fd, const ListenOptions& opt, const std::function<std::string(const Json&)>& lineOf,
             const std::function<void(const std::string&)>& output);
// The same, each message handed to onMessage as it is counted (one at a
// time, whichever thread took it).
size_t Serve(int fd, const ListenOptions& opt, const std::function<void(Json&&)>& onMessage);

struct SendOptions {
    std::string target;                   // HOST:PORT
    std::optional<Key> key;
    double waitSeconds = 2;
    std::string filesDir;
    bool quiet = false;
    bool keepFailedFiles = false;
    std::shared_ptr<TlsContext> tls;       // set: TLS, the certificate checked against the host
};

// Sends the messages, ends its side of the connection and waits for the
// peer to close its own, passing each reply that arrives to onReply. Returns
// normally only when the peer closed in order after the last byte, or, with
// a peer that keeps the connection, when a reply came for every message
// within the wait. Throws InputError for a malformed message or reply, and
// std::runtime_error with the reason when delivery is not confirmed (a
// reset, an error, an early close, no close within the wait).
void SendMessages(const SendOptions& opt, const std::vector<Json>& messages,
                  const std::function<void(Json&&)>& onReply);

}  // namespace zelktool

#endif
