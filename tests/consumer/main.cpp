// A host program that uses the installed library: one message object built
// and read back.
#include <ZelkParser.h>

#include <cstdio>

int main() {
    CParser* p = AllocParser();
    if (p == nullptr) return 1;
    p->SetHeader(0x0102, 7, 0);
    p->AddByteParam(1, 0x2A);
    unsigned char b = 0;
    int ok = p->GetByteParam(1, &b) == 1 && b == 0x2A && p->GetCmd() == 0x0102;
    FreeParser(p);
    std::puts(ok ? "consumer ok" : "consumer FAILED");
    return ok ? 0 : 1;
}
