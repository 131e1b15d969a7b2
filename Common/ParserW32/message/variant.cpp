// VARIANT parameters. (Not yet written: adds nothing, finds nothing.)
#include "ZelkParser.h"

void CParser::AddVariantParam(unsigned char, const VARIANT*) {}
int CParser::GetVariantParam(unsigned char, VARIANT* value) {
    VariantInit(value);
    return 0;
}
int CParser::GetVariantParamEx(unsigned char, VARIANT*) { return 0; }
