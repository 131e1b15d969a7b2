// The library as a program under test of the conformance kit: requests and
// replies as length-prefixed JSON on standard input and output (PROTOCOL.md).
// Messages go to and from JSON through the zelk tool's own conversions, so
// the kit sees the library exactly as the tool shows it.
#include <ZelkParser.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "message_json.h"
#include "util.h"
#include "wire_walker.h"

using zelktool::Bytes;
using zelktool::Json;

namespace {

bool ReadFrame(std::string& out) {
    unsigned char len[4];
    if (std::fread(len, 1, 4, stdin) != 4) return false;
    const uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
    out.resize(n);
    return n == 0 || std::fread(&out[0], 1, n, stdin) == n;
}

void WriteFrame(const Json& reply) {
    const std::string text = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
    const auto n = static_cast<uint32_t>(text.size());
    const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                  static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    std::fwrite(len, 1, 4, stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

Json Refused(int code, std::optional<long long> offset) {
    Json r = {{"ok", false}, {"code", code}};
    r["offset"] = offset ? Json(*offset) : Json(nullptr);
    return r;
}

std::optional<std::array<unsigned char, 16>> KeyOf(const Json& req) {
    auto it = req.find("key");
    if (it == req.end() || it->is_null()) return std::nullopt;
    std::optional<Bytes> b = zelktool::FromHex(it->get<std::string>());
    if (!b || b->size() != 16) throw std::runtime_error("the key is not 32 hex digits");
    std::array<unsigned char, 16> k{};
    std::copy(b->begin(), b->end(), k.begin());
    return k;
}

// Fills p from a message in the JSON form with the library's own Add calls
// and nothing checked before them, so that every refusal is the library's.
// Returns the library's error code when an Add adds nothing.
int Build(CParser* p, const Json& m) {
    p->SetHeader(m.at("cmd").get<unsigned short>(), m.value("seq", static_cast<unsigned short>(0)),
                 m.value("encrypt", static_cast<unsigned char>(0)));
    if (!m.contains("params")) return ZELK_E_NONE;
    for (const Json& q : m["params"]) {
        const auto id = q.at("id").get<unsigned char>();
        const std::string type = q.at("type").get<std::string>();
        const unsigned char before = p->GetParamCount();
        if (type == "byte") {
            p->AddByteParam(id, q.at("value").get<unsigned char>());
        } else if (type == "word") {
            p->AddWordParam(id, q.at("value").get<unsigned short>());
        } else if (type == "dword") {
            p->AddDWordParam(id, static_cast<ZELK_ULONG>(q.at("value").get<uint32_t>()));
        } else if (type == "data") {
            std::optional<Bytes> b = zelktool::FromHex(q.at("hex").get<std::string>());
            if (!b) return ZELK_E_BAD_ARGUMENT;
            p->AddDataParam(id, b->data(), static_cast<ZELK_ULONG>(b->size()));
        } else if (type == "str") {
            std::string text;
            if (q.contains("hex")) {
                std::optional<Bytes> b = zelktool::FromHex(q["hex"].get<std::string>());
                if (!b) return ZELK_E_BAD_ARGUMENT;
                text.assign(b->begin(), b->end());
            } else {
                text = q.at("value").get<std::string>();
            }
            p->AddStrParam(id, text.c_str());
        } else if (type == "guid") {
            std::optional<Bytes> g = q.contains("hex") ? zelktool::FromHex(q["hex"].get<std::string>())
                                                       : zelktool::GuidFromText(q.at("value").get<std::string>());
            if (!g) return ZELK_E_BAD_ARGUMENT;
            zelk::ole::GUID guid;
            std::memcpy(&guid.Data1, g->data(), 4);   // memory order is the wire order
            std::memcpy(&guid.Data2, g->data() + 4, 2);
            std::memcpy(&guid.Data3, g->data() + 6, 2);
            std::memcpy(guid.Data4, g->data() + 8, 8);
            p->AddGuidParam(id, guid);
        } else if (type == "file") {
            p->AddFileParam(id, q.contains("path") ? q["path"].get<std::string>().c_str() : zelktool::EmptyFilePath());
        } else if (type == "variant") {
            try {
                zelktool::AddVariantFromJson(p, id, q, "the parameter");
            } catch (const zelktool::InputError&) {
                if (p->GetErrorCode() == ZELK_E_NONE) return ZELK_E_BAD_ARGUMENT;
            }
        } else {
            return ZELK_E_BAD_ARGUMENT;
        }
        if (p->GetParamCount() == before) return p->GetErrorCode();
    }
    return ZELK_E_NONE;
}

// Whether the message gives a value that no Add call makes, as decode shows
// it: a string's "wire_hex", or its "hex" that holds a zero or nothing; a
// GUID's "hex" of another length than 16.
bool HasValuesAsTheyTravel(const Json& m) {
    if (!m.contains("params")) return false;
    for (const Json& q : m["params"]) {
        const std::string type = q.value("type", std::string());
        if (type == "str" && q.contains("wire_hex")) return true;
        if ((type != "str" && type != "guid") || !q.contains("hex") || !q["hex"].is_string()) continue;
        const std::optional<Bytes> b = zelktool::FromHex(q["hex"].get<std::string>());
        if (!b) continue;
        if (type == "guid" ? b->size() != 16 : b->empty() || std::memchr(b->data(), 0, b->size()) != nullptr)
            return true;
    }
    return false;
}

Json Encode(const Json& req) {
    zelk::ParserPtr p = zelk::MakeParser();
    if (!p) return Refused(ZELK_E_NO_MEMORY, std::nullopt);
    const Json& m = req.at("message");
    if (HasValuesAsTheyTravel(m)) {
        // The tool's builder sends them as they travel (no Add call takes
        // them from a host).
        try {
            zelktool::BuildMessage(p.get(), m, "message");
        } catch (const zelktool::InputError&) {
            const int code = p->GetErrorCode();
            return Refused(code != ZELK_E_NONE ? code : ZELK_E_BAD_ARGUMENT, std::nullopt);
        }
    } else if (const int code = Build(p.get(), m); code != ZELK_E_NONE) {
        return Refused(code, std::nullopt);
    }
    if (auto key = KeyOf(req)) p->SetKey(key->data());
    Bytes wire;
    if (!zelktool::StreamAll(p.get(), wire)) return Refused(p->GetErrorCode(), std::nullopt);
    return {{"ok", true}, {"wire", zelktool::ToHex(wire)}};
}

// A message that is refused or cut off keeps the files that arrived whole
// (the library leaves them to the host, and the host is told of no message
// that names them): they are removed, as zelk decode removes them.
void RemoveFilesOfMessage(CParser* p) {
    // Always the first parameter listed: it is also the first of its id, so
    // the calls by id reach it, and removing it brings the next one first.
    unsigned char id = 0, type = 0;
    while (p->GetParamAt(0, &id, &type) == 1) {
        char* name = nullptr;
        if (type == PT_FILE && p->GetFileParam(id, &name) == 1 && name != nullptr && *name != '\0') ::unlink(name);
        p->RemoveParam(id);
    }
}

// The stream of a decode request, and the ends of its chunks.
struct Stream {
    Bytes bytes;
    std::vector<size_t> ends;
};

Stream StreamOf(const Json& req) {
    Stream s;
    if (req.contains("wire_file")) {
        std::ifstream f(req["wire_file"].get<std::string>(), std::ios::binary);
        s.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } else {
        std::optional<Bytes> b = zelktool::FromHex(req.at("wire").get<std::string>());
        if (!b) throw std::runtime_error("the wire is not hexadecimal");
        s.bytes = std::move(*b);
    }
    if (req.contains("chunk_size")) {
        const size_t step = std::max<size_t>(1, req["chunk_size"].get<size_t>());
        for (size_t at = step; at < s.bytes.size(); at += step) s.ends.push_back(at);
    } else if (req.contains("cuts")) {
        for (const Json& c : req["cuts"]) s.ends.push_back(c.get<size_t>());
    }
    s.ends.push_back(s.bytes.size());
    return s;
}

Json Decode(const Json& req) {
    const Stream s = StreamOf(req);
    zelk::ParserPtr p = zelk::MakeParser();
    if (!p) return Refused(ZELK_E_NO_MEMORY, std::nullopt);
    if (auto key = KeyOf(req)) p->SetKey(key->data());
    const std::string dir = req.value("files_dir", std::string());
    if (!dir.empty()) p->SetTempPath(dir.c_str());

    Json messages = Json::array();
    zelktool::WireWalker walker;
    bool inMessage = false;
    size_t begin = 0;
    for (size_t end : s.ends) {
        while (begin < end) {
            if (!inMessage) {
                walker.Start(0);
                inMessage = true;
            }
            int used = 0;
            const int len = static_cast<int>(std::min<size_t>(end - begin, INT_MAX));
            const int step = p->StreamInEx(s.bytes.data() + begin, len, &used);
            if (used < 0 || used > len) used = 0;
            walker.Feed(s.bytes.data() + begin, static_cast<size_t>(used));
            begin += static_cast<size_t>(used);
            if (step == STEP_ERROR) {
                Json r = Refused(p->GetErrorCode(), p->GetErrorOffset());
                RemoveFilesOfMessage(p.get());
                r["messages"] = std::move(messages);
                return r;
            }
            if (step == STEP_DONE) {
                std::vector<zelktool::WireRecord> records;
                const zelktool::WireHeader& h = walker.header();
                if (h.encrypt != 0 && h.count != 0 && h.bodyLen != 0) {
                    if (!zelktool::PlainRecords(p.get(), records, zelktool::CapturePolicy{}))
                        throw std::runtime_error("the deciphered message could not be read back");
                } else {
                    records = walker.records();
                }
                Json j = Json::object();
                zelktool::ReceivedToJson(p.get(), records, j);
                messages.push_back(std::move(j));
                p->Reset(0);
                inMessage = false;
            } else if (used == 0) {
                throw std::runtime_error("the decoder took no bytes and gave no result");
            }
        }
    }
    const bool incomplete = inMessage && walker.started();
    if (incomplete) {
        // Rewinding closes and deletes a file that did not arrive whole.
        p->Reset(1);
        RemoveFilesOfMessage(p.get());
    }
    return {{"ok", true}, {"messages", std::move(messages)}, {"incomplete", incomplete}};
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string text;
    while (ReadFrame(text)) {
        Json req = Json::parse(text);
        const std::string op = req.value("op", std::string());
        if (op == "hello") {
            WriteFrame({{"ok", true}, {"name", "ZelkParser C++ library"}, {"ops", {"encode", "decode"}}});
        } else if (op == "encode") {
            WriteFrame(Encode(req));
        } else if (op == "decode") {
            WriteFrame(Decode(req));
        } else if (op == "quit") {
            WriteFrame({{"ok", true}});
            return 0;
        } else {
            WriteFrame({{"ok", false}, {"unsupported", true}});
        }
    }
    return 0;
}
