// `zelk demo`: the worked example message, its bytes and its dissection, then
// a listener on a free loopback port that receives a plain, an enciphered and
// a file message from a sender in the same process.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "commands.h"
#include "dissect.h"
#include "handles.h"
#include "net.h"

namespace zelktool {

namespace {

// The values are picked so that byte order shows in the output: 258 is 0x0102, 4660 is 0x1234 and
// 168496141 is 0x0A0B0C0D. A swapped pair of bytes is therefore visible at once.
const char* kExampleJson =
    R"({"cmd": 258, "seq": 7, "encrypt": 0, "params": [
  {"id": 1, "type": "byte", "value": 42},
  {"id": 2, "type": "word", "value": 4660},
  {"id": 3, "type": "dword", "value": 168496141},
  {"id": 4, "type": "str", "value": "hi"}]})";

// Eleven header bytes, then a body of 0x16 = 22 bytes: records of 3, 4, 6 and 9 bytes, each
// opening with its type and then its id. The command code goes out low byte first (02 01), the
// word and dword values high byte first (12 34). The string's length is 3 because its terminating
// zero counts. The text is compared with ToHex output as it stands, so case and spacing matter.
const char* kExampleHex = "02 02 01 07 00 00 04 16 00 00 00 01 01 2a 02 02 12 34 03 03 0a 0b 0c 0d 13 04 03 00 00 00 68 69 00";

// Removes the demo's directory and everything in it on the way out.
class TempDir {
public:
    // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the X characters, so it
    // gets a writable, zero-terminated copy of the template instead of the string itself.
    TempDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelk-demo-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
        path_ = buf.data();
    }
    // rmdir takes only empty directories, which fixes the order: files first, then subdirectories
    // from the newest to the oldest, then the root.
    ~TempDir() {
        for (const auto& f : files_) ::unlink(f.c_str());
        for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir(it->c_str());
        ::rmdir(path_.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // The directory is recorded only once mkdir has succeeded, so the destructor does not try to
    // remove one that this object did not create.
    std::string Dir(const std::string& name) {
        std::string d = path_ + "/" + name;
        if (::mkdir(d.c_str(), 0700) != 0) throw std::runtime_error("cannot create " + d);
        dirs_.push_back(d);
        return d;
    }
    // Notes a path for the destructor to unlink. Nothing is opened or checked here, so the call
    // may come before the file is filled.
    void Own(const std::string& file) { files_.push_back(file); }

private:
    std::string path_;
    std::vector<std::string> dirs_;
    std::vector<std::string> files_;
};

// Gives the two files a short fingerprint for the printed report. The product wraps modulo 2^64,
// which unsigned arithmetic permits. Whether the files match is decided by comparing their bytes,
// not by this value.
uint64_t Fnv1a(const Bytes& b) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t c : b) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

void Section(const char* title) { std::printf("\n== %s\n\n", title); }

}  // namespace

// Returns kExitOk only if sending and serving raised no error, three messages arrived without
// failures, the first two equal what was sent and the file's bytes match. Failures in setting up
// are thrown to the caller instead.
int Demo(size_t fileBytes, bool quiet) {
    // 1. The worked example.
    Section("The worked example message, from JSON");
    std::printf("%s\n\n", kExampleJson);
    Json example = Json::parse(kExampleJson);
    Bytes wire;
    {
        ParserPtr p = NewParser();
        BuildMessage(p.get(), example, "the example");
        if (!StreamAll(p.get(), wire))
            throw std::runtime_error("the library could not stream the example out: " + LibraryReason(p.get()));
    }
    std::string hex = ToHex(wire, true);
    std::printf("%zu bytes on the wire:\n  %s\n", wire.size(), hex.c_str());
    std::printf("%s\n", hex == kExampleHex ? "(as the format defines it, byte for byte)"
                                           : "(DIFFERENT from the bytes the format defines!)");
    Section("Its dissection (zelk inspect)");
    // One complete message is fed in a single call, so nothing is left pending in this temporary
    // Inspector. The example is plain and needs no key.
    Inspector(std::nullopt, stdout).Feed(wire.data(), wire.size());
    std::fflush(stdout);

    // 2. Loopback: a listener in a thread, three messages sent to it.
    TempDir tmp;
    // tmp is declared ahead of the listener and its thread, so on every way out it is destroyed
    // after them, when no thread can still be writing into these directories.
    std::string received = tmp.Dir("received");
    std::string outgoing = tmp.Dir("outgoing");
    std::string filePath = outgoing + "/payload.bin";
    Bytes payload(fileBytes);
    std::mt19937_64 rng(std::random_device{}());
    // Each draw fills eight bytes, and the last copy is cut to what remains: for a size of 10, the
    // round at i = 0 copies 8 bytes and the round at i = 8 copies 2.
    for (size_t i = 0; i < payload.size(); i += 8) {
        uint64_t r = rng();
        std::memcpy(payload.data() + i, &r, std::min<size_t>(8, payload.size() - i));
    }
    {
        UniqueFd fd(::open(filePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) throw std::runtime_error("cannot create " + filePath);
        // Registered before the write, so that a file left half written is removed as well.
        tmp.Own(filePath);
        // A short write counts as a failure, just like an error return.
        bool written = ::write(fd.get(), payload.data(), payload.size()) == static_cast<ssize_t>(payload.size());
        // Close stands first in the condition so that it runs whether or not the write succeeded;
        // its own result can reveal a late write error.
        if (!fd.Close() || !written) throw std::runtime_error("cannot write " + filePath);
    }
    Key key{};
    std::random_device rd;
    for (auto& b : key) b = static_cast<unsigned char>(rd());

    uint16_t port = 0;
    // Asking for port 0 lets the system choose a free one. OpenListener reports the choice in
    // port, which the sender's target is built from below.
    UniqueFd listener(OpenListener("127.0.0.1", 0, port));
    Section("Loopback");
    std::printf("listener on 127.0.0.1:%u (in a thread), received files go to %s\n", port, received.c_str());
    std::printf("key for the enciphered message: 16 random bytes (not shown)\n");

    // While the server thread runs, arrived is touched only under mu. failures and serveError have
    // no lock: the thread writes them and this function reads them only after the join.
    std::vector<Json> arrived;
    std::mutex mu;
    std::atomic<bool> stop{false};
    ListenOptions lopt;
    lopt.key = key;
    lopt.filesDir = received;
    // Serve ends by itself after three messages; the stop flag ends it earlier when fewer arrive.
    lopt.count = 3;
    lopt.stop = &stop;
    lopt.quiet = true;
    size_t failures = 0;
    std::string serveError;
    std::thread server([&] {
        // An exception that escaped a thread's function would terminate the process, so its text
        // is kept for the report.
        try {
            failures = Serve(listener.get(), lopt, [&](Json&& j) {
                std::lock_guard<std::mutex> lock(mu);
                arrived.push_back(std::move(j));
            });
        } catch (const std::exception& e) {
            serveError = e.what();
        }
    });
    // However this function is left, the listener is stopped and joined.
    struct StopServer {
        std::atomic<bool>& stop;
        std::thread& server;
        // Destroying a std::thread that is still joinable terminates the process. This object is
        // declared after the thread and so is destroyed before it. On the normal path the join has
        // already happened, hence the joinable test.
        ~StopServer() {
            stop = true;
            if (server.joinable()) server.join();
        }
    } stopServer{stop, server};

    // The order matters: the labels in what, and the later comparisons, go by index. The file
    // message has to stay at index 2 with its file as the second parameter.
    std::vector<Json> messages = {
        example,
        Json::parse(R"({"cmd": 259, "seq": 8, "encrypt": 1, "params": [
            {"id": 1, "type": "str", "value": "a secret"},
            {"id": 2, "type": "dword", "value": 3735928559},
            {"id": 3, "type": "guid", "value": "{01234567-89AB-CDEF-0123-456789ABCDEF}"}]})"),
        Json{{"cmd", 260}, {"seq", 9}, {"encrypt", 0},
             {"params", Json::array({Json{{"id", 1}, {"type", "str"}, {"value", "payload.bin"}},
                                     Json{{"id", 2}, {"type", "file"}, {"path", filePath}}})}},
    };
    const char* what[] = {"plain", "enciphered", "file"};
    for (size_t i = 0; i < messages.size(); ++i)
        std::printf("sending the %s message: %s\n", what[i], DumpLine(messages[i]).c_str());
    {
        // What the enciphered one looks like on the wire, and inside.
        ParserPtr e = NewParser();
        // This parser serves the display alone. SendMessages receives the JSON and the key, not
        // the bytes made here.
        e->SetKey(key.data());
        BuildMessage(e.get(), messages[1], "the enciphered message");
        Bytes enc;
        if (!StreamAll(e.get(), enc))
            throw std::runtime_error("the library could not encipher the message: " + LibraryReason(e.get()));
        std::printf("\nthe enciphered message on the wire, dissected with the key:\n");
        Inspector(key, stdout).Feed(enc.data(), enc.size());
        std::printf("\n");
        std::fflush(stdout);
    }
    SendOptions sopt;
    sopt.target = "127.0.0.1:" + std::to_string(port);
    sopt.key = key;
    sopt.waitSeconds = 10;
    sopt.quiet = quiet;
    std::string sendError;
    try {
        SendMessages(sopt, messages, [](Json&&) {});
    } catch (const std::exception& e) {
        // A sending error is kept rather than thrown, so the report still shows whatever did
        // arrive.
        sendError = e.what();
    }
    // The listener stops after three messages; it is given ten seconds.
    for (int i = 0; i < 100; ++i) {
        {
            // A hundred rounds of 100 ms make up the ten seconds. The lock is released before the
            // sleep, or the listener could not append in the meantime.
            std::lock_guard<std::mutex> lock(mu);
            if (arrived.size() >= 3) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The flag must be set before the join, which could otherwise wait without end for messages
    // that never come. The descriptor is closed only after the join because Serve is using it
    // until then.
    stop = true;
    server.join();
    listener.Close();

    Section("What arrived");
    bool good = sendError.empty() && serveError.empty() && failures == 0 && arrived.size() == 3;
    for (auto& j : arrived) {
        std::printf("%s\n", DumpLine(j).c_str());
        // Received files get names chosen on the listener's side, so they are learned from the
        // arrived messages and handed to tmp for removal.
        for (const auto& q : j["params"])
            if (q.value("type", "") == "file" && q.contains("path")) tmp.Own(q["path"].get<std::string>());
    }
    if (!sendError.empty()) std::printf("sending failed: %s\n", sendError.c_str());
    if (!serveError.empty()) std::printf("the listener failed: %s\n", serveError.c_str());
    if (arrived.size() == 3) {
        bool same0 = arrived[0] == messages[0];
        Json expect1 = messages[1];
        bool same1 = arrived[1] == expect1;
        std::printf("\nplain message: %s\n", same0 ? "arrived as sent" : "DIFFERS from what was sent");
        std::printf("enciphered message: %s\n", same1 ? "deciphered and arrived as sent" : "DIFFERS from what was sent");
        good = good && same0 && same1;
        // The file message is not compared as JSON, because its path names the received copy and
        // not the file sent. The contents are compared instead.
        const Json& fileParam = arrived[2]["params"][1];
        if (fileParam.contains("path")) {
            std::string got = fileParam["path"].get<std::string>();
            Bytes back = ReadAll(got);
            bool same = back == payload;
            std::printf("file: sent %zu bytes (FNV-1a %016llx), received %zu bytes in %s (FNV-1a %016llx): %s\n",
                        payload.size(), static_cast<unsigned long long>(Fnv1a(payload)), back.size(), got.c_str(),
                        static_cast<unsigned long long>(Fnv1a(back)), same ? "identical, byte for byte" : "DIFFERENT");
            good = good && same;
        } else {
            std::printf("file: no file arrived\n");
            good = false;
        }
    }
    std::printf("\n%s; temporary files removed.\n", good ? "demo complete" : "demo FAILED");
    return good ? kExitOk : kExitBadInput;
}

}  // namespace zelktool
