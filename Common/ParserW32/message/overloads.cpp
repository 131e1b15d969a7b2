// Overloads of the receiving calls for hosts: const chunks and null
// literals, each handed to the member that does the work. The decoder only
// reads the chunk.
#include "ZelkParser.h"

int CParser::StreamIn(const unsigned char* data, int length, int* used) {
    return StreamIn(const_cast<unsigned char*>(data), length, used);
}

int CParser::StreamInEx(const unsigned char* data, int length, int* used) {
    return StreamInEx(const_cast<unsigned char*>(data), length, used);
}

int CParser::StreamIn(std::nullptr_t, int length, int* used) {
    return StreamIn(static_cast<unsigned char*>(nullptr), length, used);
}

int CParser::StreamInEx(std::nullptr_t, int length, int* used) {
    return StreamInEx(static_cast<unsigned char*>(nullptr), length, used);
}
