// Argument-list builders. (Not yet written.)
#include "ZelkParser.h"

int CParser::SetParams(int, ...) { return 0; }
void CParser::SetHeaderEx(unsigned short cmd, unsigned short seq, unsigned char encrypt, ...) {
    SetHeader(cmd, seq, encrypt);
}
void CParser::SetHeaderV(unsigned short cmd, unsigned short seq, unsigned char encrypt, va_list) {
    SetHeader(cmd, seq, encrypt);
}
