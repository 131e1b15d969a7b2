// A C++ host built by a compiler of Microsoft's ABI, using the class through
// the decorated names the DLL exports: the worked example both ways, the
// variadic members (__cdecl, where the others are __thiscall), a file
// parameter, a VARIANT and an enciphered message.
//
//   class_host WORK_DIR        (files are made there and removed again)
#include <ZelkParser.h>

#include "../../support/worked_example.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Raised by CHECK and read once at the end of main, where any value other than 0 becomes exit
// status 1.
int failures = 0;

// A failed check is reported and counted but does not leave the function, so code that would use a
// bad pointer or length afterwards needs its own guard, such as the null test after AllocParser.
// The do/while wrapper makes the macro one statement, usable in an unbraced if.
#define CHECK(cond)                                                       \
    do {                                                                  \
        if (!(cond)) {                                                    \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                   \
        }                                                                 \
    } while (0)

using zelk_test::kWorkedExample;

// A message streamed out piece by piece into out; its length, or -1.
int StreamOutAll(CParser* p, unsigned char* out, int room) {
    int total = 0;
    for (;;) {
        unsigned char* piece = nullptr;
        int length = 0;
        int step = p->StreamOut(&piece, &length);
        // The length is held against the room left before anything is copied. Written as room -
        // total it cannot overflow, since total never passes room.
        if (step == STEP_ERROR || length < 0 || length > room - total) return -1;
        memcpy(out + total, piece, static_cast<size_t>(length));
        total += length;
        // Tested only after the copy, because the step that ends the message may still hand over
        // bytes.
        if (step == STEP_DONE) return total;
    }
}

void WorkedExample() {
    static unsigned char out[4096];
    CParser* p = AllocParser();
    CHECK(p != nullptr);
    if (p == nullptr) return;
    p->SetHeader(0x0102, 7, 0);
    p->AddByteParam(1, 0x2A);
    p->AddWordParam(2, 0x1234);
    p->AddDWordParam(3, 0x0A0B0C0D);
    p->AddStrParam(4, "hi");
    // The 33 bytes are an 11-byte header and the 22 bytes of body that GetBodyLen reports further
    // down.
    CHECK(StreamOutAll(p, out, sizeof out) == 33 && memcmp(out, kWorkedExample, 33) == 0);

    // The variadic members, each into a message of its own, give the same bytes.
    CParser* q = AllocParser();
    // Parameters follow the three header values as id, type, value, and 255 in the place of an id
    // ends the list.
    q->SetHeaderEx(0x0102, 7, 0, 1, PT_BYTE, 0x2A, 2, PT_WORD, 0x1234, 255);
    // Parameters 1 and 2 set by SetHeaderEx have to survive this call: the comparison below
    // expects all four in the message.
    CHECK(q->SetParams(0, 3, PT_DWORD, 0x0A0B0C0DU, 4, PT_STR, "hi", 255) == 1);
    CHECK(StreamOutAll(q, out, sizeof out) == 33 && memcmp(out, kWorkedExample, 33) == 0);
    FreeParser(q);

    // Receiving, and assignment: the message read from a copy.
    CParser* r = AllocParser();
    // Starts at -1, which is no valid count, so a call that leaves it unwritten cannot pass the
    // check.
    int used = -1;
    CHECK(r->StreamInEx(const_cast<unsigned char*>(kWorkedExample), 33, &used) == STEP_DONE && used == 33);
    *p = *r;
    unsigned short cmd = 0, seq = 0, w = 0;
    unsigned char count = 0, b = 0;
    ZELK_ULONG d = 0;
    char* s = nullptr;
    p->GetHeader(&cmd, &count, &seq);
    CHECK(cmd == 0x0102 && count == 4 && seq == 7 && p->GetBodyLen() == 22);
    CHECK(p->GetByteParam(1, &b) == 1 && b == 0x2A);
    CHECK(p->GetWordParam(2, &w) == 1 && w == 0x1234);
    CHECK(p->GetDWordParam(3, &d) == 1 && d == 0x0A0B0C0D);
    CHECK(p->GetStrParam(4, &s) == 1 && strcmp(s, "hi") == 0);
    // Id 9 is not in the message, and an absent parameter has type 0.
    CHECK(p->GetParamType(3) == PT_DWORD && p->GetParamType(9) == 0);
    unsigned char id = 0, type = 0;
    // Positions count from 0: position 3 is the fourth parameter, with id 4, and position 4 is
    // past the end and gives 0.
    CHECK(p->GetParamAt(3, &id, &type) == 1 && id == 4 && type == PT_STR && p->GetParamAt(4, &id, &type) == 0);
    FreeParser(r);
    FreeParser(p);
}

void FileParameter(const char* dir) {
    static unsigned char contents[5000];
    static unsigned char wire[8192];
    static unsigned char back[8192];
    char name[600];
    // The shifted term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte
    // 256 is 2816 + 1, which is 1 after the cast. A block written at the wrong offset therefore
    // shows up in the comparison.
    for (size_t i = 0; i < sizeof contents; ++i) contents[i] = static_cast<unsigned char>(i * 11 + (i >> 8));
    snprintf(name, sizeof name, "%s/class_host_file.bin", dir);
    FILE* f = fopen(name, "wb");
    CHECK(f != nullptr);
    if (f == nullptr) return;
    CHECK(fwrite(contents, 1, sizeof contents, f) == sizeof contents);
    // Closing flushes the stream, so the whole file is on disk before the parser reads it.
    fclose(f);

    CParser* p = AllocParser();
    p->SetHeader(0x0200, 3, 0);
    p->AddFileParam(20, name);
    ZELK_ULONG guess = p->GuessMaxSize();
    // The guess is an upper bound, not the exact size: 6 + 5000 + 43 = 5049, against the 5017
    // bytes that are really streamed out.
    CHECK(guess == 6 + sizeof contents + 43);
    int n = StreamOutAll(p, wire, sizeof wire);
    CHECK(n == static_cast<int>(11 + 6 + sizeof contents));
    FreeParser(p);
    // The source goes before anything is received, so the receiving parser has nothing but the
    // wire bytes to work from.
    remove(name);

    CParser* r = AllocParser();
    r->SetTempPath(dir);
    int used = -1;
    CHECK(r->StreamInEx(wire, n, &used) == STEP_DONE && used == n);
    char* received = nullptr;
    CHECK(r->GetFileParam(20, &received) == 1 && received != nullptr);
    if (received != nullptr) {
        f = fopen(received, "rb");
        CHECK(f != nullptr);
        if (f != nullptr) {
            // The buffer is larger than the 5000 bytes expected, so a received file with extra
            // bytes gives a larger count and fails here.
            CHECK(fread(back, 1, sizeof back, f) == sizeof contents);
            fclose(f);
            CHECK(memcmp(back, contents, sizeof contents) == 0);
        }
        // The received file is the host's to delete, and this must already work while the parser
        // that made it is alive.
        CHECK(remove(received) == 0);
    }
    FreeParser(r);
}

void Enciphered() {
    static unsigned char wire[256];
    unsigned char key[16] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                             0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
    const GUID guid = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
    // The third unit lies outside ASCII, so a string narrowed to single bytes on the way would not
    // compare equal. There is no terminator; the length is passed explicitly.
    const OLECHAR units[3] = {L'a', L'b', 0x4E2D};

    CParser* p = AllocParser();
    p->SetKey(key);
    p->SetHeader(0x0103, 8, 1);
    p->AddGuidParam(8, guid);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(units, 3);
    p->AddVariantParam(12, &v);
    // The string is released before the message is streamed, so the receiver can only get it back
    // if AddVariantParam took a copy of its own.
    VariantClear(&v);
    p->AddStrParam(9, "The quick brown fox");
    ZELK_ULONG guess = p->GuessMaxSize();
    CHECK(guess > 0 && guess <= sizeof wire);
    int n = p->StreamOutHere(wire, sizeof wire);
    // Byte 5 of the header carries the encrypt flag given to SetHeader. The header stays at 11
    // bytes, and the body after it must fill whole 8-byte blocks.
    CHECK(n > 11 && wire[5] == 1 && (n - 11) % 8 == 0);
    FreeParser(p);
    // What follows passes n as an input length, which makes no sense for an error result or a bare
    // header.
    if (n <= 11) return;

    CParser* r = AllocParser();
    r->SetKey(key);
    int used = -1;
    CHECK(r->StreamIn(wire, n, &used) == STEP_DONE && used == n);
    CHECK(r->GetErrorCode() == ZELK_E_NONE && r->GetParamCount() == 3);
    GUID g = {};
    // A bytewise comparison is enough because a GUID has no padding: 4 + 2 + 2 + 8 = 16 bytes.
    CHECK(r->GetGuidParam(8, &g) == 1 && memcmp(&g, &guid, sizeof g) == 0);
    VARIANT back;
    VariantInit(&back);
    CHECK(r->GetVariantParam(12, &back) == 1 && back.vt == VT_BSTR);
    CHECK(SysStringLen(back.bstrVal) == 3 && memcmp(back.bstrVal, units, sizeof units) == 0);
    VariantClear(&back);
    char* s = nullptr;
    CHECK(r->GetStrParam(9, &s) == 1 && strcmp(s, "The quick brown fox") == 0);

    // The wrong key: the block fails its checks.
    key[0] ^= 1;
    CParser* w = AllocParser();
    w->SetKey(key);
    CHECK(w->StreamInEx(wire, n, &used) == STEP_ERROR);
    CHECK(ZelkErrorText(ZELK_E_BAD_CIPHER) != nullptr);
    FreeParser(w);
    FreeParser(r);
    ShrinkMemory();
}

// Every public member and free function by address (each member under the
// signature it has always had, whatever overloads join it), so that linking
// fails when the DLL lacks one of their decorated names. (The copy constructor's
// name is exported too, but a host cannot use it: the objects it would make
// could never be destroyed, the destructor being private.)
int EveryName() {
    int linked = 0;
    // A generic lambda, instantiated for each pointer type it is given, so functions and members
    // of different signatures all add to one count.
    auto take = [&linked](auto f) { linked += f != nullptr; };
    take(&CParser::operator=);
    take(&CParser::GetCmd);
    take(&CParser::SetCmd);
    take(&CParser::GetSeq);
    take(&CParser::SetSeq);
    take(&CParser::GetEncrypt);
    take(&CParser::SetEncrypt);
    take(&CParser::GetParamCount);
    take(&CParser::SetHeader);
    take(&CParser::GetHeader);
    take(&CParser::HaveData);
    take(&CParser::GetBodyLen);
    take(&CParser::GetStep);
    take(&CParser::SetNeedReturn);
    take(&CParser::IsNeedReturn);
    take(&CParser::SetTempPath);
    take(&CParser::Reset);
    take(&CParser::FreeParams);
    take(&CParser::Exchange);
    take(&CParser::AddByteParam);
    take(&CParser::AddWordParam);
    take(&CParser::AddDWordParam);
    // The cast names one exact signature, which picks the overload when the name alone would be
    // ambiguous. A changed signature stops compiling here.
    take(static_cast<void (CParser::*)(unsigned char, const unsigned char*, ZELK_ULONG)>(&CParser::AddDataParam));
    take(&CParser::AddStrParam);
    take(&CParser::AddGuidParam);
    take(&CParser::AddFileParam);
    take(&CParser::GetByteParam);
    take(&CParser::GetWordParam);
    take(&CParser::GetDWordParam);
    take(&CParser::GetDataParam);
    take(&CParser::GetStrParam);
    take(&CParser::GetGuidParam);
    take(&CParser::GetFileParam);
    take(&CParser::GetParamType);
    take(&CParser::GetParamAt);
    take(&CParser::RemoveParam);
    take(&CParser::AddVariantParam);
    take(&CParser::GetVariantParam);
    take(&CParser::GetVariantParamEx);
    take(&CParser::SetParams);
    take(&CParser::SetHeaderEx);
    take(&CParser::SetHeaderV);
    take(&CParser::StreamOut);
    take(&CParser::StreamOutHere);
    take(&CParser::GuessMaxSize);
    take(static_cast<int (CParser::*)(unsigned char*, int, int*)>(&CParser::StreamIn));
    take(static_cast<int (CParser::*)(unsigned char*, int, int*)>(&CParser::StreamInEx));
    take(static_cast<void (CParser::*)(unsigned char*)>(&CParser::SetKey));
    take(&CParser::GetErrorCode);
    take(&CParser::GetErrorOffset);
    take(&AllocParser);
    take(&FreeParser);
    take(&ShrinkMemory);
    take(&ZelkErrorText);
    return linked;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: class_host WORK_DIR\n");
        return 2;
    }
    // The number equals the count of take calls in EveryName, so a name added there has to raise
    // it too.
    CHECK(EveryName() == 54);
    WorkedExample();
    FileParameter(argv[1]);
    Enciphered();
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    puts("class host ok");
    return 0;
}
