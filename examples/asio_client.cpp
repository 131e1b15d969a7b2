// The client again on the asio adapter, with callbacks: connects to
// 127.0.0.1:PORT, sends one message and prints the answer. The adapter does
// the streaming both ways: pieces gathered into writes, chunks fed until the
// answer is whole.
//
//   asio_client PORT
#include <zelkparser/asio.hpp>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: asio_client PORT\n");
        return 2;
    }
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::atoi(argv[1]))}, ec);
    if (ec) {
        std::fprintf(stderr, "connect: %s\n", ec.message().c_str());
        return 1;
    }
    socket.set_option(asio::ip::tcp::no_delay(true));
    zelk::asio::reader<asio::ip::tcp::socket> conn(std::move(socket));

    zelk::ParserPtr msg = zelk::MakeParser();
    if (!msg) return 1;
    msg->SetHeader(0x0102, 7, 0);
    msg->AddByteParam(1, 0x2A);
    msg->AddWordParam(2, 0x1234);
    msg->AddDWordParam(3, 0x0A0B0C0D);
    msg->AddStrParam(4, "hi");

    int status = 1;
    zelk::asio::async_write_message(conn.stream(), *msg, [&](std::error_code wrote) {
        if (wrote) {
            std::fprintf(stderr, "the message cannot be sent: %s\n", wrote.message().c_str());
            return;
        }
        // The same object takes the answer: the reader resets it first.
        conn.async_read_message(*msg, [&](std::error_code read) {
            if (read) {
                std::fprintf(stderr, "no answer: %s\n", read.message().c_str());
                return;
            }
            unsigned char b = 0;
            char* text;
            msg->GetByteParam(1, &b);
            msg->GetStrParam(2, &text);
            std::printf("answer cmd 0x%04X seq %u, byte %u, str \"%s\"\n", msg->GetCmd(), msg->GetSeq(), b, text);
            status = 0;
        });
    });
    io.run();
    return status;
}
