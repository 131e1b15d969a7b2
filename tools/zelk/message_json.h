// The JSON form of a message and its conversion to and from a CParser,
// through the library's exported interface only.
//
//   {"cmd": 258, "seq": 7, "encrypt": 0, "params": [
//      {"id": 1, "type": "byte", "value": 42},
//      {"id": 4, "type": "str", "value": "hi"}]}
#ifndef ZELK_TOOL_MESSAGE_JSON_H
#define ZELK_TOOL_MESSAGE_JSON_H

#include <ZelkParser.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util.h"
#include "wire_walker.h"

namespace zelktool {

using Json = nlohmann::ordered_json;

// Empties a JSON value from its leaves up, allocating nothing. The JSON
// library's destructor moves the children of a non-empty array or object
// into a heap-allocated stack first, and that allocation failing inside a
// destructor ends the program; a drained value is destroyed without it.
void Drain(Json& j) noexcept;

// Drains a JSON value when it goes out of scope, on every path: for values
// built while memory may run out. A value moved away is null and left alone.
class DrainOnExit {
public:
    explicit DrainOnExit(Json& j) : j_(j) {}
    ~DrainOnExit() { Drain(j_); }
    DrainOnExit(const DrainOnExit&) = delete;
    DrainOnExit& operator=(const DrainOnExit&) = delete;

private:
    Json& j_;
};

// object[key] = value, in an order that cannot lose value: `object[key] =
// std::move(value)` moves value into the assignment's argument first, and
// when making the slot then runs out of memory, destroying that argument
// allocates (see Drain). Here a failure leaves value where it was.
void Put(Json& object, const std::string& key, Json&& value);

// An empty file, made in TMPDIR on first use and removed at exit, for a file
// parameter that names none: the library sends the contents of a named file,
// so an empty record comes from an empty file.
const char* EmptyFilePath();

// The library's reason for p's last failure or refusal, as a sentence.
std::string LibraryReason(CParser* p);

// For a message whose files the library could not send: the first file it
// names that cannot be read, and why ("" when every one can).
std::string FileTrouble(const Json& message);

// Why the library would not stream out message, which p holds: its reason,
// with what the tool knows beside it (which file cannot be read, or why the
// header forbids the message).
std::string WhyNotSent(CParser* p, const Json& message);

// The header fields a message gives beside what its parameters decide, as
// decode writes them for a header that a peer sent so: the parameter count of
// a header without parameters ("param_count"). The library always writes the
// count of what it sends; encode puts this in its place.
struct CarriedHeader {
    std::optional<uint8_t> count;
};
// Refuses (InputError) what no header can carry beside the parameters.
CarriedHeader CarriedHeaderOf(const Json& message, const std::string& where);
// Writes them into the 11-byte header of a message streamed out.
void PutCarriedHeader(uint8_t* header, const CarriedHeader& carried);

// Fills p (fresh, or after Reset(0)) from one JSON message. where names the
// message in errors ("message 2"); errors throw InputError naming the
// parameter. A value that no Add call makes (a VARIANT's "blob_hex", a
// string's "wire_hex" or a "hex" holding a zero or nothing, a GUID's "hex" of
// another length than 16) is sent as the bytes it travels as: the parameters up to
// the last such one are made in p as a receiver holds them, which may copy
// the files among them into a private directory; those copies stay until
// copies are made for another message or the process ends.
void BuildMessage(CParser* p, const Json& message, const std::string& where);

// The JSON of a message that p received completely. records are its
// parameter records in order, as the walker read them from the (plain or
// deciphered) body. Takes the parameters out of p one by one, so p holds an
// empty table afterwards (the header stays). The name of each received file
// is added to files (when given) before its parameter leaves p, so that
// whatever this throws, every file is named in one place or the other.
// out must be an object (Json::object()): it receives the message's fields.
void ReceivedToJson(CParser* p, const std::vector<WireRecord>& records, Json& out,
                    std::vector<std::string>* files = nullptr);

// VARIANT values (variant_json.cpp).
void AddVariantFromJson(CParser* p, uint8_t id, const Json& param, const std::string& where);
// The JSON fields describing a received VARIANT blob: "vt" and "value", or
// "vt", "lbound" and "elements", when adding them back gives the very same
// bytes; otherwise "blob_hex".
void VariantToJson(CParser* p, uint8_t id, const Bytes& blob, Json& out);
// A line or two describing a VARIANT blob for inspect.
std::string DescribeVariantBlob(const Bytes& blob);

// Streams p out completely into bytes (small messages: the tool's own checks).
bool StreamAll(CParser* p, Bytes& out);

// The records of a message p holds, read back by streaming it out with a
// plain body (the header is restored afterwards). Used for enciphered
// messages, whose records the walker cannot see on the wire.
bool PlainRecords(CParser* p, std::vector<WireRecord>& records, const CapturePolicy& policy);

}  // namespace zelktool

#endif
