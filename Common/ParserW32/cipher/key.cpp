// The object's key.
#include <cstring>

#include "ZelkParser.h"

void CParser::SetKey(unsigned char* key) { std::memcpy(m_Key, key, sizeof m_Key); }
