// The inbound decoder. (Not yet written: every call fails.)
#include "ZelkParser.h"

int CParser::FillBuffer(unsigned char*, int) { return 0; }
int CParser::ParseBuffer() { return STEP_ERROR; }
int CParser::StreamIn(unsigned char*, int, int*) { return STEP_ERROR; }
int CParser::StreamInEx(unsigned char*, int, int*) { return STEP_ERROR; }
