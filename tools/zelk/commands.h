// The zelk commands, called by main once the command line is parsed.
#ifndef ZELK_TOOL_COMMANDS_H
#define ZELK_TOOL_COMMANDS_H

#include <optional>
#include <string>
#include <vector>

#include "message_json.h"
#include "progress.h"
#include "receiver.h"

namespace zelktool {

// Where the key comes from: --key, --key-file, or ZELK_KEY, in that order.
std::optional<Key> ResolveKey(const std::string& hex, const std::string& file);

// Messages from JSON text: one object, an array of objects, or JSON Lines.
std::vector<Json> ParseMessages(const Bytes& text);

struct EncodeOptions {
    std::optional<Key> key;
    std::string input = "-";
    std::string output;      // empty: standard output, unless it is a terminal
    bool force = false;      // write to a terminal all the same
    bool quiet = false;
};

int Encode(const EncodeOptions& opt);
// keepFailedFiles: files that arrived whole in a message that then failed
// stay (by default they are removed); the error names them either way.
int Decode(const std::optional<Key>& key, const std::string& input, const std::string& filesDir, bool quiet,
           bool keepFailedFiles = false);
int Inspect(const std::optional<Key>& key, const std::string& input);
int Demo(size_t fileBytes, bool quiet);

// Streams the message in p to fd, with the header fields carried beside its
// parameters in place of the library's; false when the library refuses it.
bool WriteMessage(CParser* p, int fd, Progress* progress, const CarriedHeader& carried = {});
std::string DumpLine(const Json& j);

}  // namespace zelktool

#endif
