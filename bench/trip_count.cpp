// The worked example's kept round trip (two objects, Reset(0) between
// messages) repeated a given number of times, for an instruction count under
// valgrind --tool=callgrind. bench/run runs it at two counts and prints the
// difference divided by the difference of the counts: the instructions of one
// trip, without the program's start and end, and free of the machine's load.
//
//   trip_count TRIPS [fresh]     fresh: new objects for every trip
//
// Where the instructions of one kept trip go (callgrind, 2 January 2027, x86-64
// GCC 12 -O3; 1,464 in all, the goal is 700):
//   StreamInEx (decode)  386  the entry's layers (StreamInEx, Calls, Call: a
//                             call's window and state checks) ~110, header ~40,
//                             the sweep over 4 records ~130 with the string's
//                             block (AllocMemory ~21) and its copy, the end ~20
//   Reset(0) x 2         330  per object: the table walk ~50, the string's
//                             block back (FreeMemory ~40), clearing the counted
//                             slots ~26, the resets of the state ~50
//   StreamOut            328  sizing the body (CountBody) ~82, laying the
//                             records ~113, checks, the piece and header ~133
//   the four Adds        184  AddStrParam 114 (its length, block and copy)
//   the four Gets        106  a first-match search per call
//   the loop and checks  130  this program's own: the values compared, strcmp
// Next: one walk that sizes and lays the records (the size written last), the
// decoder's call layers folded for a message whole in one chunk, and a table
// clear that rides on the walk that frees the blocks.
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
