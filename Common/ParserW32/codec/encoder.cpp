// The outbound encoder. (Not yet written: every call fails.)
#include "ZelkParser.h"

int CParser::CalcBodySize() { return -1; }
int CParser::GetParamSize(tagParam*) { return -1; }
int CParser::ProduceBuffer() { return STEP_ERROR; }
int CParser::StreamOut(unsigned char**, int*) { return STEP_ERROR; }
int CParser::StreamOutHere(unsigned char*, ZELK_ULONG) { return -1; }
ZELK_ULONG CParser::GuessMaxSize() { return 0; }
