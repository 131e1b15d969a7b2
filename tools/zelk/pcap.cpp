/*
 * Reads a capture file packet by packet, picks out the TCP segments and hands each direction's
 * payload, in sequence order, to an inspector of its own. InspectPcap drives the loop:
 * CaptureReader yields a link type and bytes, ParseSegment turns them into endpoints, a sequence
 * number and a payload, and Direction::Feed drops repeated bytes and stops at a gap. Each
 * direction prints into memory, and the results go to standard output after the last packet. A
 * damaged capture throws out of the loop before anything is printed, while an InputError from an
 * inspector ends just its own direction.
 */
#include "pcap.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "dissect.h"
#include "util.h"

namespace zelktool {

namespace {

// Larger packets or blocks than any capture tool writes mean a damaged file.
constexpr uint32_t kMaxPacket = 1u << 20;
constexpr uint32_t kMaxBlock = 16u << 20;

constexpr uint32_t kPcapMagicUs = 0xA1B2C3D4;
constexpr uint32_t kPcapMagicNs = 0xA1B23C4D;
// Reads the same in either byte order, so it can be recognised before the order of a section is
// known.
constexpr uint32_t kNgSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kNgByteOrder = 0x1A2B3C4D;
constexpr uint32_t kNgInterface = 1;
constexpr uint32_t kNgSimplePacket = 3;
constexpr uint32_t kNgEnhancedPacket = 6;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// The packets of a capture file, one at a time: pcap (either byte order,
// micro- or nanosecond stamps) or pcapng (sections of either byte order).
class CaptureReader {
public:
    explicit CaptureReader(const std::string& path) : f_(std::fopen(path.c_str(), "rb")) {
        if (!f_) throw InputError("cannot open " + path + ": " + std::strerror(errno));
        uint8_t magic[4];
        if (!Read(magic, 4)) throw InputError(path + " is empty");
        uint32_t m = Le32(magic);
        if (m == kNgSectionHeader) {
            ng_ = true;
            StartSection();
        } else if (m == kPcapMagicUs || m == kPcapMagicNs || Be32(magic) == kPcapMagicUs ||
                   Be32(magic) == kPcapMagicNs) {
            // A match as little-endian leaves big_ false. Bytes A1 B2 C3 D4 read little-endian as
            // 0xD4C3B2A1, which fits neither constant, so the big-endian match must have let them
            // in.
            big_ = m != kPcapMagicUs && m != kPcapMagicNs;
            uint8_t rest[20];
            if (!Read(rest, sizeof rest)) throw Damaged();
            linktype_ = U32(rest + 16) & 0xFFFFu;
        } else {
            throw InputError(path + " is not a pcap or pcapng capture");
        }
    }

    // The next packet's link-layer type and bytes; false at the end.
    bool Next(uint32_t& linktype, Bytes& data) { return ng_ ? NextBlock(linktype, data) : NextRecord(linktype, data); }

private:
    static InputError Damaged() { return InputError("the capture file is damaged or cut short"); }

    // False means a clean end: not one byte was left. A partial read is damage and throws, so
    // callers can take false as the end of the packets. Asking for zero bytes succeeds, as an
    // empty packet needs.
    bool Read(void* p, size_t n) {
        size_t got = std::fread(p, 1, n, f_.get());
        if (got == n) return true;
        if (got == 0 && std::feof(f_.get())) return false;
        throw Damaged();
    }
    void MustRead(void* p, size_t n) {
        if (!Read(p, n)) throw Damaged();
    }
    uint16_t U16(const uint8_t* p) const { return big_ ? Be16(p) : Le16(p); }
    uint32_t U32(const uint8_t* p) const { return big_ ? Be32(p) : Le32(p); }

    bool NextRecord(uint32_t& linktype, Bytes& data) {
        uint8_t h[16];
        if (!Read(h, sizeof h)) return false;
        // The captured length, not the length on the wire. A packet cut by the capture has fewer
        // bytes than its IP header claims, and ParseSegment then turns it away.
        uint32_t len = U32(h + 8);
        if (len > kMaxPacket) throw Damaged();
        data.resize(len);
        MustRead(data.data(), len);
        linktype = linktype_;
        return true;
    }

    // A section header block, its type already read: the byte order, then
    // the rest of the block. Interfaces are numbered afresh in each section.
    void StartSection() {
        uint8_t h[8];
        MustRead(h, sizeof h);
        uint32_t order = Le32(h + 4);
        if (order != kNgByteOrder && Be32(h + 4) != kNgByteOrder) throw Damaged();
        big_ = order != kNgByteOrder;
        // Decoded only now, because the length is written in the byte order that the field after
        // it reveals. It counts the whole block, of which 12 bytes (type, length, order) are
        // already read: a length of 28 leaves 16.
        uint32_t len = U32(h);
        if (len < 28 || len % 4 != 0 || len > kMaxBlock) throw Damaged();
        Bytes rest(len - 12);
        MustRead(rest.data(), rest.size());
        interfaces_.clear();
    }

    bool NextBlock(uint32_t& linktype, Bytes& data) {
        for (;;) {
            uint8_t h[8];
            // Only the type is read at first: a section header's length cannot be decoded until
            // StartSection has found the new byte order.
            if (!Read(h, 4)) return false;
            if (Le32(h) == kNgSectionHeader) {
                StartSection();
                continue;
            }
            MustRead(h + 4, 4);
            uint32_t type = U32(h), len = U32(h + 4);
            if (len < 12 || len % 4 != 0 || len > kMaxBlock) throw Damaged();
            // The smallest block, 12 bytes, gives a body of 4: just the closing length, so room is
            // 0. Blocks that match no branch below are read and passed over.
            Bytes body(len - 8);
            MustRead(body.data(), body.size());
            size_t room = body.size() - 4;   // the block ends with its length again
            if (type == kNgInterface && room >= 2) {
                // The position in the vector is the interface number that packet blocks refer to,
                // so the order of arrival matters.
                interfaces_.push_back(U16(body.data()));
            } else if (type == kNgEnhancedPacket && room >= 20) {
                uint32_t iface = U32(body.data()), caplen = U32(body.data() + 12);
                // The fixed fields take 20 bytes. With room 80 a caplen of 60 just fits; 61 would
                // read into the closing length.
                if (iface >= interfaces_.size() || caplen > room - 20) throw Damaged();
                linktype = interfaces_[iface];
                data.assign(body.begin() + 20, body.begin() + 20 + caplen);
                return true;
            } else if (type == kNgSimplePacket && room >= 4 && !interfaces_.empty()) {
                uint32_t orig = U32(body.data());
                linktype = interfaces_[0];
                // This block holds no captured length, so the smaller of the original length and
                // the space is taken: 1500 with room 104 gives 100 bytes, while a short packet
                // loses its padding.
                data.assign(body.begin() + 4, body.begin() + 4 + std::min<size_t>(orig, room - 4));
                return true;
            }
        }
    }

    std::unique_ptr<FILE, FileCloser> f_;
    bool ng_ = false;
    // Byte order of the file, or of the current pcapng section; U16 and U32 follow it.
    bool big_ = false;
    uint32_t linktype_ = 0;
    std::vector<uint32_t> interfaces_;
};

struct Segment {
    std::string from, to;   // address:port
    uint32_t seq = 0;
    bool syn = false;
    // Points into the packet buffer, so it is good only until the next packet is read into that
    // buffer.
    const uint8_t* payload = nullptr;
    size_t size = 0;
};

// The TCP segment in a packet; false for anything else (and for IP
// fragments, which loopback and ordinary captures of TCP do not hold).
bool ParseSegment(uint32_t linktype, const Bytes& d, Segment& s) {
    size_t p = 0, n = d.size();
    int version = 0;
    switch (linktype) {
        case 1: {   // Ethernet, with VLAN tags
            // The type follows two 6-byte addresses. Each VLAN tag adds 4 bytes: with one tag the
            // real type is at 16 and the IP header starts at 18.
            p = 12;
            uint16_t type = 0;
            for (;;) {
                if (p + 2 > n) return false;
                type = Be16(&d[p]);
                p += 2;
                if (type != 0x8100 && type != 0x88A8) break;
                p += 2;
            }
            version = type == 0x0800 ? 4 : type == 0x86DD ? 6 : 0;
            break;
        }
        case 113:   // Linux cooked
        case 276: { // Linux cooked, version 2
            size_t at = linktype == 113 ? 14 : 0;
            p = linktype == 113 ? 16 : 20;
            if (p > n) return false;
            uint16_t type = Be16(&d[at]);
            version = type == 0x0800 ? 4 : type == 0x86DD ? 6 : 0;
            break;
        }
        case 0:     // BSD loopback: the family in the capturing host's order
        case 108: { // OpenBSD loopback: the family big-endian
            p = 4;
            if (p > n) return false;
            uint32_t family = linktype == 108 ? Be32(&d[0]) : Le32(&d[0]);
            // A big-endian host's family 2 reads as 0x02000000 here; no family is that large, so
            // it is read again the other way.
            if (linktype == 0 && family > 0xFFFF) family = Be32(&d[0]);
            version = family == 2 ? 4 : (family == 24 || family == 28 || family == 30) ? 6 : 0;
            break;
        }
        case 101:   // raw IP
        case 12:
        case 14:
            version = n > 0 ? d[0] >> 4 : 0;
            break;
        case 228:
            version = 4;
            break;
        case 229:
            version = 6;
            break;
        default:
            return false;
    }
    char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
    size_t end = n;
    if (version == 4) {
        if (p + 20 > n || (d[p] >> 4) != 4) return false;
        size_t ihl = static_cast<size_t>(d[p] & 0x0F) * 4;
        size_t total = Be16(&d[p + 2]);
        // The header length counts 4-byte words: a first byte of 0x45 means version 4 and 5 * 4 =
        // 20 bytes.
        if (ihl < 20 || total < ihl || p + total > n || d[p + 9] != 6) return false;
        // The mask covers the more-fragments bit and the offset but leaves out don't-fragment, so
        // 0x4000 passes and 0x2000 does not.
        if ((Be16(&d[p + 6]) & 0x3FFF) != 0) return false;   // a fragment
        inet_ntop(AF_INET, &d[p + 12], a, sizeof a);
        inet_ntop(AF_INET, &d[p + 16], b, sizeof b);
        s.from = a;
        s.to = b;
        // The IP length sets the end, not the frame's. A 40-byte packet in a 60-byte Ethernet
        // frame ends at 14 + 40 = 54; the 6 padding bytes would otherwise pass for payload.
        end = p + total;
        p += ihl;
    } else if (version == 6) {
        if (p + 40 > n || (d[p] >> 4) != 6) return false;
        size_t payload = Be16(&d[p + 4]);
        if (p + 40 + payload > n) return false;
        uint8_t next = d[p + 6];
        inet_ntop(AF_INET6, &d[p + 8], a, sizeof a);
        inet_ntop(AF_INET6, &d[p + 24], b, sizeof b);
        // The brackets keep the address's own colons apart from the port added below, as in
        // [::1]:443.
        s.from = std::string("[") + a + "]";
        s.to = std::string("[") + b + "]";
        end = p + 40 + payload;
        p += 40;
        // Hop-by-hop, routing and destination options come before TCP.
        while (next == 0 || next == 43 || next == 60) {
            if (p + 8 > end) return false;
            next = d[p];
            // The length byte counts 8-byte units beyond the first, so 0 means 8 bytes and 1 means
            // 16. p may land past end; the next check, here or before the TCP header, catches
            // that.
            p += (static_cast<size_t>(d[p + 1]) + 1) * 8;
        }
        if (next != 6) return false;
    } else {
        return false;
    }
    if (p + 20 > end) return false;
    size_t hlen = static_cast<size_t>(d[p + 12] >> 4) * 4;
    if (hlen < 20 || p + hlen > end) return false;
    s.from += ":" + std::to_string(Be16(&d[p]));
    s.to += ":" + std::to_string(Be16(&d[p + 2]));
    s.seq = Be32(&d[p + 4]);
    // Set in both the SYN and the SYN-ACK, so it marks the start of either direction.
    s.syn = (d[p + 13] & 0x02) != 0;
    s.payload = d.data() + p + hlen;
    s.size = end - p - hlen;
    return true;
}

// What one direction's dissection printed, kept until the capture is read so
// that directions do not interleave.
class MemoryOutput {
public:
    MemoryOutput() : f_(open_memstream(&buf_, &size_)) {
        if (f_ == nullptr) throw std::runtime_error("out of memory");
    }
    ~MemoryOutput() {
        // Closing comes first: the stream may still write to the buffer until then, and the buffer
        // is the caller's to free.
        if (f_ != nullptr) std::fclose(f_);
        std::free(buf_);
    }
    MemoryOutput(const MemoryOutput&) = delete;
    MemoryOutput& operator=(const MemoryOutput&) = delete;
    FILE* file() { return f_; }
    std::string Take() {
        // buf_ and size_ are only up to date after a flush.
        std::fflush(f_);
        return std::string(buf_, size_);
    }

private:
    // Declared before f_, whose initialiser passes the addresses of buf_ and size_ to
    // open_memstream.
    char* buf_ = nullptr;
    size_t size_ = 0;
    FILE* f_;
};

// One direction of one connection: the bytes in sequence order, fed to an
// inspector of its own.
struct Direction {
    Direction(const std::string& n, const std::optional<Key>& key) : name(n), inspector(key, out.file()) {}
    std::string name;
    // Declared before inspector, which is built with its FILE*, and so destroyed after it.
    MemoryOutput out;
    Inspector inspector;
    bool started = false;
    bool joined = false;   // the capture holds no SYN for it
    bool stopped = false;
    // Sequence number of the next byte expected; it wraps at 2^32, while bytes keeps the full
    // count.
    uint32_t next = 0;
    uint64_t bytes = 0;
    std::string error;

    void Fail(const InputError& e) {
        error = e.what();
        // Starts with " at byte N: " or ": " because InspectPcap prints it straight after the word
        // "error".
        error = (e.offset ? " at byte " + std::to_string(*e.offset) : std::string()) + ": " + error;
        stopped = true;
    }
    void Feed(const Segment& s) {
        const uint8_t* p = s.payload;
        size_t n = s.size;
        // A SYN uses up one sequence number itself: after a SYN at 1000 the first data byte is
        // 1001.
        uint32_t seq = s.syn ? s.seq + 1 : s.seq;
        if (!started) {
            started = true;
            joined = !s.syn;
            next = seq;
        }
        if (stopped || n == 0) return;
        // The signed difference survives wraparound: next 0xFFFFFFF0 and seq 0x10 give 32 ahead.
        // Zero or less means the segment starts at or before the expected byte.
        auto ahead = static_cast<int32_t>(seq - next);
        // The inspector needs an unbroken stream, so a gap ends the direction for good; nothing is
        // held back to wait for the hole to fill.
        if (ahead > 0) {
            error = ": " + std::to_string(ahead) + " bytes after stream byte " + std::to_string(bytes) +
                    " are missing from the capture; the rest of this direction is not read";
            stopped = true;
            return;
        }
        // Bytes seen before (a retransmission) are skipped.
        size_t seen = static_cast<size_t>(-static_cast<int64_t>(ahead));
        // With next 1100, a segment of 150 bytes at 1000 has 100 seen, and its last 50 are fed.
        if (seen >= n) return;
        p += seen;
        n -= seen;
        next += static_cast<uint32_t>(n);
        // Counted before the inspector runs, so a direction that fails on its first bytes still
        // shows them in its heading.
        bytes += n;
        try {
            inspector.Feed(p, n);
        } catch (const InputError& e) {
            Fail(e);
        }
    }
};

}  // namespace

int InspectPcap(const std::optional<Key>& key, const std::string& path) {
    CaptureReader reader(path);
    std::vector<std::unique_ptr<Direction>> directions;
    // The newest Direction for each name. The vector owns them all through pointers, so these stay
    // valid as it grows.
    std::map<std::string, Direction*> current;
    uint32_t linktype = 0;
    Bytes packet;
    while (reader.Next(linktype, packet)) {
        Segment s;
        // Bare acknowledgements are dropped, but an empty SYN is kept because it fixes where the
        // stream starts.
        if (!ParseSegment(linktype, packet, s) || (s.size == 0 && !s.syn)) continue;
        std::string name = s.from + " -> " + s.to;
        Direction*& d = current[name];
        // A SYN after bytes: the same addresses and ports, a new connection.
        if (d == nullptr || (s.syn && d->bytes > 0)) {
            // The earlier connection's Direction stays in the vector and is printed by itself. A
            // SYN repeated before any data keeps the existing one.
            directions.push_back(std::make_unique<Direction>(name, key));
            d = directions.back().get();
        }
        d->Feed(s);
    }
    int status = kExitOk;
    for (auto& d : directions) {
        // A direction can have an error and no bytes, when a gap follows its SYN directly; that
        // one is still reported.
        if (d->bytes == 0 && d->error.empty()) continue;
        if (!d->stopped) {
            try {
                // Runs before Take, so that whatever it prints is included. A stopped direction
                // skips it and keeps its first error.
                d->inspector.Finish();
            } catch (const InputError& e) {
                d->Fail(e);
            }
        }
        std::printf("==== %s, %llu bytes%s\n", d->name.c_str(), static_cast<unsigned long long>(d->bytes),
                    d->joined ? " (the capture joins after the connection's start)" : "");
        std::string text = d->out.Take();
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (!d->error.empty()) {
            std::printf("error%s\n", d->error.c_str());
            // One bad direction decides the exit status, yet the rest are still printed.
            status = kExitBadInput;
        }
    }
    std::fflush(stdout);
    return status;
}

}  // namespace zelktool
