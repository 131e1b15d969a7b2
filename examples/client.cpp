// The smallest client: connects to 127.0.0.1:PORT, sends one message and
// prints the answer.
//
//   client PORT
#include <ZelkParser.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: client PORT\n");
        return 2;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return 1;
    }

    // Sending: build the message, then StreamOut until STEP_DONE, sending
    // each piece as it comes.
    zelk::ParserPtr msg = zelk::MakeParser();   // FreeParser when it goes
    if (!msg) return 1;
    msg->SetHeader(0x0102, 7, 0);
    msg->AddByteParam(1, 0x2A);
    msg->AddWordParam(2, 0x1234);
    msg->AddDWordParam(3, 0x0A0B0C0D);
    msg->AddStrParam(4, "hi");
    for (;;) {
        unsigned char* piece;
        int len;
        int step = msg->StreamOut(&piece, &len);
        if (step == STEP_ERROR) {
            std::fprintf(stderr, "the message cannot be sent\n");
            return 1;
        }
        for (int sent = 0; sent < len;) {
            ssize_t n = send(fd, piece + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
            if (n <= 0) return 1;
            sent += static_cast<int>(n);
        }
        if (step == STEP_DONE) break;
    }

    // Receiving: feed what arrives to StreamInEx until STEP_DONE. Bytes after
    // `used` would belong to the next message.
    msg->Reset(0);
    unsigned char chunk[4096];
    int step = STEP_IDLE;
    while (step != STEP_DONE) {
        ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            std::fprintf(stderr, "the connection ended before the answer\n");
            return 1;
        }
        int used = 0;
        step = msg->StreamInEx(chunk, static_cast<int>(got), &used);
        if (step == STEP_ERROR) {
            std::fprintf(stderr, "the answer was refused\n");
            return 1;
        }
    }
    unsigned char b = 0;
    char* text;
    msg->GetByteParam(1, &b);
    msg->GetStrParam(2, &text);
    std::printf("answer cmd 0x%04X seq %u, byte %u, str \"%s\"\n", msg->GetCmd(), msg->GetSeq(), b, text);
    close(fd);
    return 0;
}
