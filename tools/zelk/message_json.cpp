#include "message_json.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <unistd.h>

#include "handles.h"
#include "pieces.h"

namespace zelktool {

// GUID, VARIANT and the OLE Automation calls (the library keeps them there).
using namespace zelk::ole;

namespace {

// Index 2 with id 7 gives "parameter 3 (id 7)". BuildMessage calls this before it has checked the
// parameter, so a non-object or an odd id must be tolerated here.
std::string ParamWhere(const std::string& where, size_t index, const Json& param) {
    std::string s = where + ", parameter " + std::to_string(index + 1);
    if (param.is_object() && param.contains("id") && param["id"].is_number_integer())
        s += " (id " + std::to_string(param["id"].get<int64_t>()) + ")";
    return s;
}

// The caller must have checked that key exists: at() throws the JSON library's own exception for a
// missing one, not InputError. With max 255, 255 passes while 256, -1 and 1.0 (stored as floating
// point) are refused.
uint64_t UnsignedField(const Json& obj, const char* key, uint64_t max, const std::string& where) {
    const Json& v = obj.at(key);
    if (!v.is_number_integer())
        throw InputError(where + ": \"" + key + "\" must be an integer");
    // The JSON library keeps parsed non-negative integers as unsigned. Reading those as int64_t
    // would turn values above its maximum negative.
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > max) throw InputError(where + ": \"" + key + "\" " + std::to_string(u) +
                                      " is out of range 0.." + std::to_string(max));
        return u;
    }
    int64_t s = v.get<int64_t>();
    if (s < 0 || static_cast<uint64_t>(s) > max)
        throw InputError(where + ": \"" + key + "\" " + std::to_string(s) + " is out of range 0.." +
                         std::to_string(max));
    return static_cast<uint64_t>(s);
}

void CheckKeys(const Json& obj, const std::set<std::string>& allowed, const std::string& where) {
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (!allowed.count(it.key()))
            throw InputError(where + ": unknown field \"" + it.key() + "\"");
}

const std::string& StringField(const Json& obj, const char* key, const std::string& where) {
    const Json& v = obj.at(key);
    if (!v.is_string()) throw InputError(where + ": \"" + key + "\" must be a string");
    return v.get_ref<const std::string&>();
}

Bytes HexField(const Json& obj, const char* key, const std::string& where) {
    auto bytes = FromHex(StringField(obj, key, where));
    if (!bytes) throw InputError(where + ": \"" + key + "\" is not well-formed hexadecimal");
    return *bytes;
}

// The file behind EmptyFilePath.
class EmptyFile {
public:
    // Creates the file on the first call and returns the same path afterwards. path_ is set after
    // mkstemp succeeds, so a failed attempt leaves it empty and the next call tries again.
    const char* Path() {
        if (path_.empty()) {
            const char* tmp = std::getenv("TMPDIR");
            std::string dir = (tmp && *tmp) ? tmp : "/tmp";
            std::string templ = dir + "/zelk-empty-XXXXXX";
            std::vector<char> buf(templ.begin(), templ.end());
            buf.push_back('\0');
            int fd = ::mkstemp(buf.data());
            if (fd < 0) throw InputError("cannot create an empty file in " + dir);
            ::close(fd);
            path_ = buf.data();
        }
        return path_.c_str();
    }
    ~EmptyFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

private:
    std::string path_;
};
// Shared by the file parameters without a path. Static storage keeps the file in place while
// messages are streamed after BuildMessage has returned; it is unlinked at normal program exit.
EmptyFile g_emptyFile;

// A private directory for the copies that a message re-sent as received
// needs of the files it names (see ReceiveAsSent); the copies of one message
// stay until copies are made for another, or the process ends.
class CopiesDir {
public:
    const char* Fresh() {
        if (path_.empty()) {
            const char* tmp = std::getenv("TMPDIR");
            std::string templ = std::string((tmp && *tmp) ? tmp : "/tmp") + "/zelk-copies-XXXXXX";
            std::vector<char> buf(templ.begin(), templ.end());
            buf.push_back('\0');
            if (::mkdtemp(buf.data()) == nullptr) throw InputError("cannot create a directory in " + templ);
            path_ = buf.data();
        }
        Clear();
        return path_.c_str();
    }
    ~CopiesDir() {
        if (path_.empty()) return;
        Clear();
        ::rmdir(path_.c_str());
    }

private:
    void Clear() {
        if (DIR* d = ::opendir(path_.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    ::unlink((path_ + "/" + e->d_name).c_str());
            ::closedir(d);
        }
    }
    std::string path_;
};
CopiesDir g_copies;

// Whether the parameter gives its value as bytes that no Add call makes, and
// which are sent as they travel (see RawValue).
bool HasRawValue(const Json& q) {
    if (!q.is_object() || !q.contains("type") || !q["type"].is_string()) return false;
    const std::string& type = q["type"].get_ref<const std::string&>();
    if (type == "variant") return q.contains("blob_hex");
    if (type == "str" && q.contains("wire_hex")) return true;
    auto hex = [&]() -> std::optional<Bytes> {
        return q.contains("hex") && q["hex"].is_string() ? FromHex(q["hex"].get<std::string>()) : std::nullopt;
    };
    // A string's bytes before its zero: ones that hold a zero, or none.
    if (type == "str") {
        auto b = hex();
        return b && (b->empty() || std::memchr(b->data(), 0, b->size()) != nullptr);
    }
    // A GUID record of another length than 16.
    if (type == "guid") {
        auto b = hex();
        return b && b->size() != 16;
    }
    return false;
}

// The bytes a value travels as, for the values that no Add call makes: a
// VARIANT's "blob_hex"; a string's "wire_hex", or its "hex" (the bytes before
// its zero) when that holds a zero or nothing; a GUID's "hex" of another
// length than 16. Empty for any other parameter.
std::optional<Bytes> RawValue(const Json& q, int type, const std::string& pw) {
    if (!HasRawValue(q)) return std::nullopt;
    const char* key = type == PT_VARIANT ? "blob_hex" : q.contains("wire_hex") ? "wire_hex" : "hex";
    for (const char* other : {"value", "hex", "wire_hex", "vt", "lbound", "elements"})
        if (std::strcmp(other, key) != 0 && q.contains(other))
            throw InputError(pw + ": give either \"" + key + "\" or \"" + other + "\", not both");
    Bytes b = HexField(q, key, pw);
    if (type == PT_STR && std::strcmp(key, "hex") == 0) b.push_back(0);
    if (b.size() > MAX_BODY_LEN)
        throw InputError(pw + ": " + std::to_string(b.size()) + " value bytes, at most " +
                         std::to_string(MAX_BODY_LEN) + " are accepted by a receiver");
    return b;
}

// Turns the first p->GetParamCount() slots into the message a receiver holds
// after receiving them, where the slots listed in asTyped (slot, type) were
// added as data and travel as the type given: the library's decoder takes
// such values from any peer, and its encoder sends them as they came, so the
// tool re-sends what it received without an Add call taking what it refuses
// from hosts. The slots are streamed out plain, the type codes rewritten on
// the way, into a receiving object whose table then becomes p's. A file the
// slots name is copied on the way (into g_copies).
void ReceiveAsSent(CParser* p, const std::vector<std::pair<size_t, uint8_t>>& asTyped, bool files,
                   const std::string& where) {
    const unsigned short cmd = p->GetCmd(), seq = p->GetSeq();
    const unsigned char enc = p->GetEncrypt();
    p->SetHeader(1, 0, 0);
    ParserPtr q = NewParser();
    if (files) q->SetTempPath(g_copies.Fresh());
    // Heads never split across pieces: the encoder starts a head only where
    // all of it fits.
    bool header = true;
    size_t slot = 0, next = 0;
    uint64_t valueLeft = 0;
    Bytes piece;
    int step = STEP_IDLE;
    bool sent = ForEachPiece(p, [&](const uint8_t* bytes, size_t len) {
        piece.assign(bytes, bytes + len);
        size_t at = header ? kHeaderSize : 0;
        header = false;
        while (at < piece.size()) {
            if (valueLeft > 0) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(valueLeft, piece.size() - at));
                at += n;
                valueLeft -= n;
                continue;
            }
            const uint8_t type = piece[at];
            if (next < asTyped.size() && asTyped[next].first == slot) piece[at] = asTyped[next++].second;
            if (IsDataLike(type) || type == PT_FILE) {
                valueLeft = Le32(&piece[at + 2]);
                at += 6;
            } else {
                at += 2 + (type == PT_BYTE ? 1 : type == PT_WORD ? 2 : 4);
            }
            ++slot;
        }
        for (size_t off = 0; off < piece.size();) {
            if (step == STEP_DONE || step == STEP_ERROR) return false;
            int used = 0;
            step = q->StreamInEx(piece.data() + off, static_cast<int>(piece.size() - off), &used);
            if (used <= 0 && step != STEP_DONE) return false;
            off += static_cast<size_t>(used);
        }
        return true;
    });
    if (!sent || step != STEP_DONE) {
        CParser* failed = sent ? q.get() : p;
        throw InputError(where + ": the message could not be made as received: " + LibraryReason(failed));
    }
    p->Reset(1);
    p->Exchange(q.get());
    p->SetHeader(cmd, seq, enc);
}

}  // namespace

const char* EmptyFilePath() { return g_emptyFile.Path(); }

std::string LibraryReason(CParser* p) {
    int code = p->GetErrorCode();
    if (code == ZELK_E_NONE) return "the library gave no reason";
    return ZelkErrorText(code);
}

std::string FileTrouble(const Json& message) {
    if (!message.is_object() || !message.contains("params") || !message["params"].is_array()) return {};
    for (const auto& q : message["params"]) {
        if (!q.is_object() || q.value("type", "") != "file" || !q.contains("path") || !q["path"].is_string())
            continue;
        const std::string& path = q["path"].get_ref<const std::string&>();
        if (::access(path.c_str(), R_OK) != 0) return path + ": " + std::strerror(errno);
    }
    return {};
}

// The lambda's first match decides: unreadable files, then command 0, then a file parameter under
// encryption. Files are examined only when the library reports a file error or nothing, so that
// another error is not blamed on them. A missing "cmd" counts as 1, not as an empty message.
std::string WhyNotSent(CParser* p, const Json& m) {
    const int code = p->GetErrorCode();
    const std::string known = [&]() -> std::string {
        if (code == ZELK_E_NONE || code == ZELK_E_FILE_OPEN || code == ZELK_E_FILE_READ ||
            code == ZELK_E_FILE_CHANGED)
            if (std::string trouble = FileTrouble(m); !trouble.empty()) return trouble;
        if (m.value("cmd", 1) == 0) return "command code 0 marks an empty message, which is never sent";
        if (m.value("encrypt", 0) != 0)
            for (const auto& q : m.value("params", Json::array()))
                if (q.is_object() && q.value("type", "") == "file")
                    return "an enciphered message cannot carry a file parameter";
        return {};
    }();
    if (known.empty()) return LibraryReason(p);
    return code == ZELK_E_NONE ? known : LibraryReason(p) + " (" + known + ")";
}

CarriedHeader CarriedHeaderOf(const Json& m, const std::string& where) {
    CarriedHeader carried;
    const size_t params = m.contains("params") && m["params"].is_array() ? m["params"].size() : 0;
    if (m.contains("param_count")) {
        carried.count = static_cast<uint8_t>(UnsignedField(m, "param_count", MAX_PARAMS, where));
        if (params != 0)
            throw InputError(where + ": \"param_count\" is for a header without parameters; with parameters the "
                                     "count is theirs");
    }
    return carried;
}

void PutCarriedHeader(uint8_t* header, const CarriedHeader& carried) {
    if (carried.count) header[6] = *carried.count;
}

void BuildMessage(CParser* p, const Json& m, const std::string& where) {
    if (!m.is_object()) throw InputError(where + ": a message is a JSON object");
    CheckKeys(m, {"cmd", "seq", "encrypt", "params", "param_count"}, where);
    if (!m.contains("cmd")) throw InputError(where + ": \"cmd\" is missing");
    auto cmd = static_cast<unsigned short>(UnsignedField(m, "cmd", 0xFFFF, where));
    auto seq = static_cast<unsigned short>(m.contains("seq") ? UnsignedField(m, "seq", 0xFFFF, where) : 0);
    auto enc = static_cast<unsigned char>(m.contains("encrypt") ? UnsignedField(m, "encrypt", 0xFF, where) : 0);
    p->SetHeader(cmd, seq, enc);
    CarriedHeaderOf(m, where);  // refuses what cannot be carried
    if (!m.contains("params")) return;
    const Json& params = m["params"];
    if (!params.is_array()) throw InputError(where + ": \"params\" must be an array");
    if (params.size() > static_cast<size_t>(MAX_PARAMS))
        throw InputError(where + ": " + std::to_string(params.size()) + " parameters, at most " +
                         std::to_string(MAX_PARAMS) + " fit in a message");
    // The slots up to the last value given as it travels are made as a
    // receiver holds them (ReceiveAsSent); those behind it are added.
    size_t lastRaw = params.size();
    for (size_t i = 0; i < params.size(); ++i) {
        const Json& q = params[i];
        if (HasRawValue(q)) lastRaw = i;
    }
    std::vector<std::pair<size_t, uint8_t>> asTyped;
    bool files = false;
    for (size_t i = 0; i < params.size(); ++i) {
        const Json& q = params[i];
        std::string pw = ParamWhere(where, i, q);
        if (!q.is_object()) throw InputError(pw + ": a parameter is a JSON object");
        CheckKeys(q, {"id", "type", "value", "hex", "path", "size", "vt", "lbound", "elements", "blob_hex", "wire_hex"},
                  pw);
        if (!q.contains("id")) throw InputError(pw + ": \"id\" is missing");
        if (!q.contains("type")) throw InputError(pw + ": \"type\" is missing");
        auto id = static_cast<unsigned char>(UnsignedField(q, "id", 255, pw));
        const std::string& typeName = StringField(q, "type", pw);
        int type = TypeFromName(typeName);
        if (type < 0)
            throw InputError(pw + ": unknown type \"" + typeName +
                             "\" (byte, word, dword, data, str, guid, file or variant)");
        unsigned char before = p->GetParamCount();
        auto need = [&](const char* key) {
            if (!q.contains(key)) throw InputError(pw + ": a " + typeName + " parameter needs \"" + key + "\"");
        };
        if (q.contains("wire_hex") && type != PT_STR)
            throw InputError(pw + ": \"wire_hex\" is for str parameters");
        if (q.contains("blob_hex") && type != PT_VARIANT)
            throw InputError(pw + ": \"blob_hex\" is for variant parameters");
        if (std::optional<Bytes> raw = RawValue(q, type, pw)) {
            asTyped.emplace_back(before, static_cast<uint8_t>(type));
            p->AddDataParam(id, raw->data(), static_cast<ZELK_ULONG>(raw->size()));
            if (p->GetParamCount() == before) throw InputError(pw + ": " + LibraryReason(p));
            if (i == lastRaw) ReceiveAsSent(p, asTyped, files, where);
            continue;
        }
        files = files || (type == PT_FILE && q.contains("path"));
        switch (type) {
            case PT_BYTE:
                need("value");
                p->AddByteParam(id, static_cast<unsigned char>(UnsignedField(q, "value", 0xFF, pw)));
                break;
            case PT_WORD:
                need("value");
                p->AddWordParam(id, static_cast<unsigned short>(UnsignedField(q, "value", 0xFFFF, pw)));
                break;
            case PT_DWORD:
                need("value");
                p->AddDWordParam(id, static_cast<ZELK_ULONG>(UnsignedField(q, "value", 0xFFFFFFFFu, pw)));
                break;
            case PT_DATA: {
                need("hex");
                Bytes b = HexField(q, "hex", pw);
                if (b.size() > MAX_BODY_LEN)
                    throw InputError(pw + ": " + std::to_string(b.size()) + " data bytes, at most " +
                                     std::to_string(MAX_BODY_LEN) + " are accepted by a receiver");
                p->AddDataParam(id, b.data(), static_cast<ZELK_ULONG>(b.size()));
                break;
            }
            case PT_STR: {
                std::string s;
                if (q.contains("value") && q.contains("hex"))
                    throw InputError(pw + ": give either \"value\" or \"hex\", not both");
                if (q.contains("hex")) {
                    Bytes b = HexField(q, "hex", pw);
                    s.assign(b.begin(), b.end());
                } else {
                    need("value");
                    s = StringField(q, "value", pw);
                }
                if (s.find('\0') != std::string::npos)
                    throw InputError(pw + ": a string cannot hold a zero byte (use a data parameter)");
                if (s.size() + 1 > MAX_BODY_LEN)
                    throw InputError(pw + ": the string is longer than a receiver accepts");
                p->AddStrParam(id, s.c_str());
                break;
            }
            case PT_GUID: {
                std::optional<Bytes> g;
                if (q.contains("hex")) {
                    g = HexField(q, "hex", pw);  // 16 bytes: any other length is sent as it is, above
                } else {
                    need("value");
                    g = GuidFromText(StringField(q, "value", pw));
                    if (!g) throw InputError(pw + ": \"value\" is not a GUID like {01234567-89AB-CDEF-0123-456789ABCDEF}");
                }
                GUID guid;
                std::memcpy(&guid.Data1, g->data(), 4);  // memory order is the wire order
                std::memcpy(&guid.Data2, g->data() + 4, 2);
                std::memcpy(&guid.Data3, g->data() + 6, 2);
                std::memcpy(guid.Data4, g->data() + 8, 8);
                p->AddGuidParam(id, guid);
                break;
            }
            case PT_FILE: {
                if (q.contains("path")) {
                    const std::string& path = StringField(q, "path", pw);
                    if (path.empty() || path.size() > 259)
                        throw InputError(pw + ": \"path\" must hold 1 to 259 characters");
                    p->AddFileParam(id, path.c_str());
                    if (p->GetParamCount() == before)
                        throw InputError(pw + ": " + LibraryReason(p) + " (" + path + ")");
                } else {
                    p->AddFileParam(id, EmptyFilePath());
                }
                break;
            }
            case PT_VARIANT:
                AddVariantFromJson(p, id, q, pw);
                break;
        }
        if (p->GetParamCount() == before)
            throw InputError(pw + ": " + (type == PT_VARIANT && p->GetErrorCode() != ZELK_E_NO_MEMORY
                                              ? "the library does not accept this VARIANT kind"
                                              : LibraryReason(p)));
    }
}

// Children are drained before they are popped, so a pop destroys an emptied container or a plain
// value. back() and pop_back() work on objects because ordered_json keeps its fields in a vector;
// the default map-based type would not compile here. The recursion goes as deep as the value is
// nested.
void Drain(Json& j) noexcept {
    if (j.is_array()) {
        auto& items = *j.get_ptr<Json::array_t*>();
        while (!items.empty()) {
            Drain(items.back());
            items.pop_back();
        }
    } else if (j.is_object()) {
        auto& fields = *j.get_ptr<Json::object_t*>();
        while (!fields.empty()) {
            Drain(fields.back().second);
            fields.pop_back();
        }
    }
}

// value is a reference, so nothing has moved yet when object[key] makes the slot and may throw. A
// by-value parameter would already have emptied the caller's object at the call.
void Put(Json& object, const std::string& key, Json&& value) {
    Json& slot = object[key];
    slot = std::move(value);
}

void ReceivedToJson(CParser* p, const std::vector<WireRecord>& records, Json& j, std::vector<std::string>* files) {
    // Every container is made an object or array before a field is set: a
    // null value turned into one by its first field is left broken when
    // that allocation fails.
    j["cmd"] = p->GetCmd();
    j["seq"] = p->GetSeq();
    j["encrypt"] = p->GetEncrypt();
    Json params = Json::array();
    DrainOnExit drainParams(params);
    // Lookups go by id, the first slot with the id deciding. Taking each
    // parameter out once it is read makes the next record's slot the first
    // with its id, so duplicate ids are read in order too.
    for (const WireRecord& r : records) {
        Json q = Json::object();
        DrainOnExit drainQ(q);
        q["id"] = r.id;
        q["type"] = TypeName(r.type);
        switch (r.type) {
            case PT_BYTE: {
                unsigned char v = static_cast<unsigned char>(r.scalar);
                p->GetByteParam(r.id, &v);
                q["value"] = v;
                break;
            }
            case PT_WORD: {
                unsigned short v = static_cast<unsigned short>(r.scalar);
                p->GetWordParam(r.id, &v);
                q["value"] = v;
                break;
            }
            case PT_DWORD: {
                ZELK_ULONG v = static_cast<ZELK_ULONG>(r.scalar);
                p->GetDWordParam(r.id, &v);
                q["value"] = v;
                break;
            }
            case PT_DATA: {
                unsigned char* d = nullptr;
                ZELK_ULONG n = 0;
                if (p->GetDataParam(r.id, &d, &n) && d != nullptr)
                    q["hex"] = ToHex(d, n);
                else
                    q["hex"] = "";
                break;
            }
            case PT_STR: {
                // The record's own bytes: the library's string stops at the
                // first zero and hides a missing terminator. Characters and
                // their zero (or no bytes at all) show as "value", other
                // bytes and their zero as "hex" (a zero alone as "hex": ""),
                // and bytes without a final zero as they travel.
                const Bytes& b = r.value;
                const size_t n = b.empty() ? 0 : b.size() - 1;
                const bool text = b.empty() || (n > 0 && std::memchr(b.data(), 0, n) == nullptr &&
                                                IsValidUtf8(b.data(), n));
                if (!b.empty() && b[n] != 0)
                    q["wire_hex"] = ToHex(b);
                else if (text)
                    q["value"] = std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
                else
                    q["hex"] = ToHex(b.data(), n);
                break;
            }
            case PT_GUID: {
                GUID g;
                if (r.length == 16 && p->GetGuidParam(r.id, &g)) {
                    uint8_t raw[16];
                    std::memcpy(raw, &g.Data1, 4);
                    std::memcpy(raw + 4, &g.Data2, 2);
                    std::memcpy(raw + 6, &g.Data3, 2);
                    std::memcpy(raw + 8, g.Data4, 8);
                    q["value"] = GuidToText(raw);
                } else {
                    q["hex"] = ToHex(r.value);
                }
                break;
            }
            case PT_FILE: {
                char* name = nullptr;
                if (p->GetFileParam(r.id, &name) && name != nullptr && *name != '\0') {
                    if (files != nullptr) files->push_back(name);
                    q["path"] = name;
                }
                q["size"] = r.length;
                break;
            }
            case PT_VARIANT:
                VariantToJson(p, r.id, r.value, q);
                break;
            default:
                break;
        }
        params.push_back(std::move(q));
        p->RemoveParam(r.id);
    }
    Put(j, "params", std::move(params));
    if (records.empty() && p->GetParamCount() != 0) j["param_count"] = p->GetParamCount();
}

bool StreamAll(CParser* p, Bytes& out) {
    return ForEachPiece(p, [&out](const uint8_t* piece, size_t len) {
        out.insert(out.end(), piece, piece + len);
        return true;
    });
}

// Switches encryption off and streams p again from the start, so that the walker can read the
// body. Reset(1) keeps the parameters, which the streaming needs, whereas Reset(0) prepares p for
// a new message.
bool PlainRecords(CParser* p, std::vector<WireRecord>& records, const CapturePolicy& policy) {
    unsigned char flag = p->GetEncrypt();
    p->SetEncrypt(0);
    p->Reset(1);
    WireWalker walker(policy);
    walker.Start(0);
    bool ok = ForEachPiece(p, [&walker](const uint8_t* piece, size_t len) {
        walker.Feed(piece, len);
        return true;
    });
    // The flag is put back before the result is judged, so a false return restores it too.
    p->Reset(1);
    p->SetEncrypt(flag);
    if (!ok || !walker.done()) return false;
    // Assigned on success only, so a false return leaves the caller's records as they were. After
    // the shift below, a record directly behind the header has offset 0.
    records = walker.records();
    // Offsets from the first byte of the plain body.
    for (auto& r : records) r.offset -= kHeaderSize;
    return true;
}

}  // namespace zelktool
