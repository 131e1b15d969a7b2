// zelk inspect --pcap: the TCP payloads of a capture file (pcap or pcapng),
// each direction of each connection dissected as one byte stream.
#ifndef ZELK_TOOL_PCAP_H
#define ZELK_TOOL_PCAP_H

#include <optional>
#include <string>

#include "receiver.h"

namespace zelktool {

// Prints the dissection of every direction that carries bytes, in the order
// the directions first carry them. Returns the exit status: 0 when every
// direction holds whole, well-formed messages.
int InspectPcap(const std::optional<Key>& key, const std::string& path);

}  // namespace zelktool

#endif
