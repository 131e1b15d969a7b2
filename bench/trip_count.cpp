// The worked example's kept round trip (two objects, Reset(0) between
// messages) repeated a given number of times, for an instruction count under
// valgrind --tool=callgrind. bench/run runs it at two counts and prints the
// difference divided by the difference of the counts: the instructions of one
// trip, without the program's start and end, and free of the machine's load.
//
//   trip_count TRIPS [fresh]     fresh: new objects for every trip
//
// Where the instructions of one kept trip go (callgrind, 2 January 2027,
// x86-64 GCC 12 -O3; 1,103 in all, 976 of them inside the library; the goal
// is 700):
//   StreamInEx (decode)  ~270  the member's test for a chunk inside a value
//                              and the out-of-line entry's for one that
//                              starts a message ~40, then Decoder::Start: the
//                              header read in place ~45, the sweep over the
//                              4 records ~160 (the string's block from
//                              AllocMemory ~18 and its copy), the end ~20
//   Reset(0) x 2         ~200  per object: the walk that frees the string's
//                              block (FreeMemory ~13) and clears the 4 slots
//                              ~45, the state's stores and tests ~40
//   StreamOut            ~175  the kept piece's records laid and sized in
//                              one walk ~110 (17 to 20 a scalar record, 35
//                              the string), the entry's tests, the header and
//                              the ending ~65
//   the four Adds        ~145  AddStrParam ~75 with its block; a scalar ~23
//   the four Gets        ~105  a first-match search per call (5 a slot)
//   the program's own    ~130  this loop, ExampleTrip's calls into the
//                              library (13 of them, through the PLT), the
//                              values compared, strcmp
// What is left is spread over every call: each does its own tests of the
// object's state and arguments, and each record costs its type's dispatch on
// both sides. Next: a value arena kept with the object, so that short values
// take no pool block on either side (about 80), and the records' dispatch
// folded into one table of writers and readers.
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
