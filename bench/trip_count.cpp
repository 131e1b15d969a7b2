// The worked example's kept round trip (two objects, Reset(0) between
// messages) repeated a given number of times, for an instruction count under
// valgrind --tool=callgrind. bench/run runs it at two counts and prints the
// difference divided by the difference of the counts: the instructions of one
// trip, without the program's start and end, and free of the machine's load.
//
//   trip_count TRIPS [fresh]     fresh: new objects for every trip
//
// Where the instructions of one kept trip go (callgrind, 2 January 2027, x86-64
// GCC 12 -O3; 1,280 in all, the goal is 700):
//   StreamInEx (decode)  349  the entry's layers (the member, StreamInEx, Call:
//                             a call's window and state checks) ~50, the
//                             machine ~300: header ~40, the sweep over 4 records
//                             ~130 with the string's block (AllocMemory ~21)
//                             and its copy, the end ~20
//   Reset(0) x 2         284  per object: the table walk that frees the
//                             string's block (FreeMemory ~40) and clears each
//                             slot ~50, the resets of the state ~50
//   StreamOut            230  the kept piece's records laid and sized in one
//                             walk ~110, the entry's checks, the piece and the
//                             header ~120
//   the four Adds        181  AddStrParam 111 (its length, block and copy)
//   the four Gets        105  a first-match search per call
//   the loop and checks  130  this program's own: the values compared, strcmp
// Next: the block pool's FreeMemory and AllocMemory (~60 a string), Reset's
// state resets folded into fewer stores, Call's window checks folded into the
// one-chunk path, and short strings copied without the pool's lookup.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZelkParser.h"
#include "example.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: trip_count TRIPS [fresh]\n");
        return 2;
    }
    const long trips = std::strtol(argv[1], nullptr, 10);
    const bool fresh = argc > 2 && std::strcmp(argv[2], "fresh") == 0;
    CParser* s = AllocParser();
    CParser* r = AllocParser();
    if (s == nullptr || r == nullptr) return 1;
    long right = 0;
    for (long i = 0; i < trips; ++i) {
        if (fresh) {
            FreeParser(s);
            FreeParser(r);
            s = AllocParser();
            r = AllocParser();
        }
        bench::ExampleValues v;
        if (bench::ExampleTrip(s, r, v) && bench::ExampleRight(v)) ++right;
        s->Reset(0);
        r->Reset(0);
    }
    FreeParser(r);
    FreeParser(s);
    if (right != trips) {
        std::fprintf(stderr, "trip_count: %ld of %ld trips failed\n", trips - right, trips);
        return 1;
    }
    return 0;
}
