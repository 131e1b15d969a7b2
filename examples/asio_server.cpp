// The server again as a C++20 coroutine on the asio adapter: accepts one TCP
// connection on 127.0.0.1, decodes every message that arrives and answers
// each with a message of its own, until the peer closes.
//
//   asio_server [PORT]      (PORT 0 or none: any free port; the port is printed)
#include <zelkparser/asio.hpp>

#include <asio/experimental/as_tuple.hpp>

#include <cstdio>
#include <cstdlib>

using asio::ip::tcp;

asio::awaitable<int> Converse(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    zelk::asio::reader<tcp::socket> conn(std::move(socket));
    zelk::ParserPtr in = zelk::MakeParser();    // the message being received
    zelk::ParserPtr out = zelk::MakeParser();   // the answer
    if (!in || !out) co_return 1;
    for (;;) {
        // Completes with an error instead of throwing: the end of the
        // stream between messages is the peer's orderly goodbye.
        auto [read] = co_await conn.async_read_message(*in, asio::experimental::as_tuple(asio::use_awaitable));
        if (read == asio::error::eof) co_return 0;
        if (read) {
            std::fprintf(stderr, "refused message (%s); closing\n", read.message().c_str());
            co_return 1;
        }
        char* text;
        in->GetStrParam(4, &text);
        unsigned char b = 0;
        in->GetByteParam(1, &b);
        std::printf("received cmd 0x%04X seq %u, byte %u, str \"%s\"\n", in->GetCmd(), in->GetSeq(), b, text);
        std::fflush(stdout);

        out->Reset(0);
        out->SetHeader(static_cast<unsigned short>(in->GetCmd() | 0x8000), in->GetSeq(), 0);
        out->AddByteParam(1, static_cast<unsigned char>(b + 1));
        out->AddStrParam(2, "done");
        co_await zelk::asio::async_write_message(conn.stream(), *out, asio::use_awaitable);   // throws on failure
    }
}

int main(int argc, char** argv) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(),
                                static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 0)});
    std::printf("listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    int status = 1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<int> { co_return co_await Converse(co_await acceptor.async_accept(asio::use_awaitable)); },
        [&](std::exception_ptr e, int result) {
            status = e ? 1 : result;
            if (e) std::fprintf(stderr, "the connection failed\n");
        });
    io.run();
    return status;
}
