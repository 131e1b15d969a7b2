// SetKey: the key is a field of the message object; the cipher is handed it
// and knows nothing of messages.
#include <cstring>

#include "ZelkParser.h"
#include "message/slots.h"

using zelk::message::CParserInternals;

void CParser::SetKey(const unsigned char* key) {
    if (key == nullptr) {
        CParserInternals::SetError(*this, ZELK_E_BAD_ARGUMENT);
        return;
    }
    std::memcpy(m_Key, key, sizeof m_Key);
}

void CParser::SetKey(unsigned char* key) { SetKey(static_cast<const unsigned char*>(key)); }

void CParser::SetKey(std::nullptr_t) { SetKey(static_cast<const unsigned char*>(nullptr)); }
