// zelk: build, send, receive and inspect messages of the ZelkParser protocol
// from the command line.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "commands.h"
#include "handles.h"
#include "net.h"
#include "pcap.h"

using namespace zelktool;

namespace {

// Set by the signal handler and watched by Serve through the pointer that Listen stores in its
// options. It is global because a signal handler receives no context of its own.
std::atomic<bool> g_stop{false};
// Little is permitted inside a signal handler, so this one only stores the flag and leaves the
// closing of connections to the normal flow of Serve.
void OnSignal(int) { g_stop = true; }

struct KeyOptions {
    std::string hex;
    std::string file;
};

// The options write straight into k during parsing, so k has to outlive the parse. Run registers
// the same object with several subcommands, which works because exactly one of them is chosen per
// run.
void AddKeyOptions(CLI::App* cmd, KeyOptions& k) {
    cmd->add_option("--key", k.hex,
                    "the 16-byte key as 32 hex digits. A key on the command line is visible to other "
                    "local users (process list, shell history): prefer --key-file or ZELK_KEY");
    cmd->add_option("--key-file", k.file, "a file holding the key: 32 hex digits, or 16 raw bytes");
}

const char* kKeyFooter =
    "Key: --key HEX, --key-file FILE, or the environment variable ZELK_KEY (32 hex digits), in that order.\n"
    "Exit status: 0 success, 1 malformed input or a refused message, 2 usage error.";

// Blanks the value of --key in the process's own argument strings once it
// has been read, which shortens the time other users can see it in the
// process list (the environment or a key file avoid it altogether).
void HideKeyArgument(int argc, char** argv) {
    // Must run after parsing, when the option's value has been copied into KeyOptions; earlier,
    // the parser would read the x characters as the key. Both spellings are covered, "--key HEX"
    // and "--key=HEX". "--key-file" matches neither test, so its path stays readable.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--key") == 0 && i + 1 < argc) {
            // Overwrites exactly the characters of the value and leaves the terminating zero, so
            // 32 digits become 32 x and the argument keeps its length.
            std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
        } else if (std::strncmp(argv[i], "--key=", 6) == 0) {
            std::memset(argv[i] + 6, 'x', std::strlen(argv[i] + 6));
        }
    }
}

// Writes to standard output without its buffer, retrying short writes. A
// failed output does not stop the listener (as with a stream's failure).
void WriteAllOut(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += static_cast<size_t>(w);
    }
}

int Listen(const ListenOptions& opt, const std::string& portFile) {
    uint16_t bound = 0;
    UniqueFd listener = OpenListener(opt.bind, opt.port, bound);
    std::fprintf(stderr, "zelk listen: listening on %s:%u\n", opt.bind.c_str(), bound);
    if (!portFile.empty()) {
        // Written whole under a temporary name, so a reader never sees half.
        std::string tmp = portFile + ".part";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::fprintf(f, "%u\n", bound);
            std::fclose(f);
            std::rename(tmp.c_str(), portFile.c_str());
        }
    }
    ListenOptions o = opt;
    o.stop = &g_stop;
    size_t failures = Serve(
        listener.get(), o, [](const Json& j) { return DumpLine(j) + '\n'; },
        [](const std::string& lines) {
            std::cout.flush();
            WriteAllOut(lines);
        });
    return failures ? kExitBadInput : kExitOk;
}

int Run(int argc, char** argv) {
    CLI::App app{"zelk: build, send, receive and inspect messages of the ZelkParser protocol.\n"
                 "Messages are JSON objects such as\n"
                 "  {\"cmd\": 258, \"seq\": 7, \"encrypt\": 0, \"params\": [{\"id\": 1, \"type\": \"byte\", \"value\": 42}]}",
                 "zelk"};
    app.set_version_flag("--version", std::string("zelk " ZELK_VERSION));
    app.require_subcommand(1);
    app.footer("Run zelk COMMAND --help for the options of a command. '-' (the default) means standard input.");

    KeyOptions key;
    std::string input = "-", filesDir, target, portFile;
    EncodeOptions eopt;
    bool quiet = false;
    bool keepFailedFiles = false;
    ListenOptions lopt;
    SendOptions sopt;
    size_t demoBytes = 3 * 1024 * 1024;

    auto* encode = app.add_subcommand("encode", "JSON messages (one object, or one per line) to wire bytes");
    AddKeyOptions(encode, key);
    encode->add_option("-o,--output", eopt.output,
                       "write the bytes to FILE ('-': standard output). FILE is replaced only once every message "
                       "is encoded");
    encode->add_flag("-f,--force", eopt.force, "write to standard output even when it is a terminal");
    encode->add_option("input", input, "JSON input")->capture_default_str();
    encode->add_flag("-q,--quiet", quiet, "no progress line");
    encode->footer(kKeyFooter);

    auto* decode = app.add_subcommand("decode", "a byte stream of messages to JSON, one object a line");
    AddKeyOptions(decode, key);
    decode->add_option("--files-dir", filesDir, kFilesDirHelp);
    decode->add_flag("--keep-failed-files", keepFailedFiles,
                     "keep the files that arrived whole in a message that then failed (default: remove them)");
    decode->add_option("input", input, "byte stream input")->capture_default_str();
    decode->add_flag("-q,--quiet", quiet, "no progress line");
    decode->footer(kKeyFooter);

    auto* inspect = app.add_subcommand("inspect", "dissect every message: offsets, raw bytes and meaning of each field");
    AddKeyOptions(inspect, key);
    inspect->add_option("input", input, "byte stream input")->capture_default_str();
    bool pcap = false;
    inspect->add_flag("--pcap", pcap, "the input is a capture file (pcap or pcapng): dissect the TCP bytes of "
                                      "each direction of each connection");
    inspect->footer(kKeyFooter);

    auto* listen = app.add_subcommand("listen", "a TCP server printing every message that arrives as JSON");
    AddKeyOptions(listen, key);
    listen->add_option("--port", lopt.port, "TCP port (0: any free port, shown on standard error)")->capture_default_str();
    listen->add_option("--bind", lopt.bind, "address to listen on")->capture_default_str();
    listen->add_flag("--echo", lopt.echo, "send every message back to its sender");
    listen->add_option("--files-dir", filesDir, kFilesDirHelp);
    listen->add_option("--count", lopt.count, "stop after this many messages");
    listen->add_option("--port-file", portFile, "write the port listened on into this file");
    listen->add_option("--max-connections", lopt.maxConnections,
                       "connections served at once; more wait in the system's backlog")
        ->capture_default_str()->check(CLI::PositiveNumber);
    listen->add_option("--idle-timeout", lopt.idleTimeout,
                       "seconds a connection may pass without a byte either way before it is closed")
        ->capture_default_str()->check(CLI::PositiveNumber);
    listen->add_option("--write-timeout", lopt.writeTimeout,
                       "seconds a peer whose reply queue is full may take none of it before it is dropped")
        ->capture_default_str()->check(CLI::PositiveNumber);
    listen->add_option("--max-message-size", lopt.maxMessageSize,
                       "bytes a message may have on the wire (default: the format's own limit)")
        ->check(CLI::Range(uint64_t{kHeaderSize}, kFormatMaxMessage));
    listen->add_option("--max-memory", lopt.maxMemory,
                       "bytes that messages in progress and waiting replies of all connections may hold; "
                       "the connection that passes it is closed")
        ->capture_default_str()->check(CLI::PositiveNumber);
    listen->add_option("--threads", lopt.threads,
                       "threads serving connections, each connection served by one (1..256)")
        ->capture_default_str()->check(CLI::Range(1u, 256u));
    listen->add_flag("--keep-failed-files", lopt.keepFailedFiles,
                     "keep the files that arrived whole in a message that then failed (default: remove them)");
    std::string tlsCert, tlsKey, tlsCa;
    bool tls = false;
    auto* certOpt = listen->add_option("--tls-cert", tlsCert,
                                       "speak TLS, with this certificate chain (PEM); needs --tls-key");
    auto* keyOpt = listen->add_option("--tls-key", tlsKey, "the private key of --tls-cert (PEM)");
    certOpt->needs(keyOpt);
    keyOpt->needs(certOpt);
    listen->add_flag("-q,--quiet", quiet, "no progress line");
    listen->footer(kKeyFooter);

    auto* send = app.add_subcommand("send", "send JSON messages to a peer and print its replies as JSON");
    AddKeyOptions(send, key);
    send->add_option("target", target, "HOST:PORT of the peer")->required();
    send->add_option("input", input, "JSON input")->capture_default_str();
    send->add_option("--wait", sopt.waitSeconds,
                     "seconds to wait, after the last byte, for the replies and the peer's close; without the "
                     "close (or a reply to every message) the delivery is not confirmed and the status is 1")
        ->capture_default_str();
    send->add_option("--files-dir", filesDir, kFilesDirHelp);
    send->add_flag("--keep-failed-files", sopt.keepFailedFiles,
                   "keep the files that arrived whole in a reply that then failed (default: remove them)");
    auto* tlsFlag = send->add_flag("--tls", tls,
                                   "speak TLS; the peer's certificate must be valid and name HOST, or nothing is sent");
    send->add_option("--tls-ca", tlsCa, "authorities (PEM) to check the peer's certificate against (default: "
                                        "the system's)")
        ->needs(tlsFlag);
    send->add_flag("-q,--quiet", quiet, "no progress line");
    send->footer(kKeyFooter);

    auto* demo = app.add_subcommand("demo", "a guided tour: the worked example message, then plain, enciphered "
                                            "and file messages over loopback");
    demo->add_option("--file-size", demoBytes, "size in bytes of the file sent")->capture_default_str();
    demo->add_flag("-q,--quiet", quiet, "no progress line");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }
    HideKeyArgument(argc, argv);

    const char* name = app.get_subcommands().front()->get_name().c_str();
    try {
        std::optional<Key> k = ResolveKey(key.hex, key.file);
        if (!filesDir.empty()) {
            struct stat st{};
            if (::stat(filesDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                throw UsageError("--files-dir " + filesDir + " is not a directory");
        }
        if (*encode) {
            eopt.key = k;
            eopt.input = input;
            eopt.quiet = quiet;
            return Encode(eopt);
        }
        if (*decode) return Decode(k, input, filesDir, quiet, keepFailedFiles);
        if (*inspect) return pcap ? InspectPcap(k, input) : Inspect(k, input);
        if (*demo) return Demo(demoBytes, quiet);
        std::signal(SIGINT, OnSignal);
        std::signal(SIGTERM, OnSignal);
        std::signal(SIGPIPE, SIG_IGN);
        if (*listen) {
            lopt.key = k;
            lopt.filesDir = FilesDirOrDefault(filesDir);
            lopt.quiet = quiet;
            if (!tlsCert.empty()) lopt.tls = TlsContext::Server(tlsCert, tlsKey);
            return Listen(lopt, portFile);
        }
        if (*send) {
            sopt.target = target;
            sopt.key = k;
            sopt.filesDir = FilesDirOrDefault(filesDir);
            sopt.quiet = quiet;
            if (tls) sopt.tls = TlsContext::Client(tlsCa);
            std::vector<Json> messages = ParseMessages(ReadAll(input));
            // Every message is checked before anything is sent.
            for (size_t i = 0; i < messages.size(); ++i) {
                const std::string where = "message " + std::to_string(i + 1);
                ParserPtr p = NewParser();
                BuildMessage(p.get(), messages[i], where);
                if (p->GetEncrypt() != 0 && !k)
                    throw UsageError(where + " is enciphered: give the key (--key-file, ZELK_KEY or --key)");
                if (std::string trouble = FileTrouble(messages[i]); !trouble.empty())
                    throw InputError(where + " cannot be sent: " + trouble);
            }
            SendMessages(sopt, messages, [](Json&& j) { std::cout << DumpLine(j) << '\n' << std::flush; });
            return kExitOk;
        }
    } catch (const InputError& e) {
        if (e.offset)
            std::fprintf(stderr, "zelk %s: error at byte %llu: %s\n", name,
                         static_cast<unsigned long long>(*e.offset), e.what());
        else
            std::fprintf(stderr, "zelk %s: error: %s\n", name, e.what());
        return kExitBadInput;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "zelk %s: %s\n", name, e.what());
        return kExitUsage;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "zelk %s: out of memory\n", name);
        return kExitBadInput;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelk %s: %s\n", name, e.what());
        return kExitBadInput;
    }
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // Out of memory before a command runs (building the command line, say)
    // ends the same way as within one. Writing the message allocates nothing.
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("zelk: out of memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zelk: %s\n", e.what());
    }
    // Both handlers end here. The try block inside Run begins only after parsing, so exceptions
    // from setting up the command line arrive in main and share the status of a failed command.
    return kExitBadInput;
}
