// The smallest server: accepts one TCP connection on 127.0.0.1, decodes every
// message that arrives and answers each with a message of its own.
//
//   server [PORT]      (PORT 0 or none: any free port; the port is printed)
#include <ZelkParser.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Sends a whole message: StreamOut hands out pieces (at most 4096 bytes for a
// plain body) until it returns STEP_DONE.
static bool SendMessage(int fd, CParser* msg) {
    for (;;) {
        unsigned char* piece;
        int len;
        int step = msg->StreamOut(&piece, &len);
        if (step == STEP_ERROR) return false;
        for (int sent = 0; sent < len;) {
            ssize_t n = send(fd, piece + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<int>(n);
        }
        if (step == STEP_DONE) return true;
    }
}

// Answers every message that arrives on fd until the peer closes; 1 when a
// message is refused or an answer cannot be sent.
static int Converse(int fd, CParser* in, CParser* out) {
    unsigned char chunk[4096];
    ssize_t got;
    while ((got = recv(fd, chunk, sizeof chunk, 0)) > 0) {
        // One chunk may end one message and start the next: StreamInEx says
        // how many bytes the current message used, the rest is fed again.
        unsigned char* rest = chunk;
        int left = static_cast<int>(got);
        while (left > 0) {
            int used = 0;
            int step = in->StreamInEx(rest, left, &used);
            rest += used;
            left -= used;
            if (step == STEP_ERROR) {
                std::fprintf(stderr, "refused message; closing\n");
                return 1;
            }
            if (step != STEP_DONE) continue;   // the chunk is used up: wait for more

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
            in->Reset(0);                      // ready for the next message
            if (!SendMessage(fd, out)) return 1;
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0));
    socklen_t alen = sizeof addr;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    int fd = accept(lfd, nullptr, nullptr);
    close(lfd);

    zelk::ParserPtr in = zelk::MakeParser();    // the message being received
    zelk::ParserPtr out = zelk::MakeParser();   // the answer
    int status = in && out ? Converse(fd, in.get(), out.get()) : 1;
    close(fd);
    return status;
}
