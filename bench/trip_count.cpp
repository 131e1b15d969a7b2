// The worked example's kept round trip (two objects, Reset(0) between
// messages) repeated a given number of times, for an instruction count under
// valgrind --tool=callgrind. bench/run runs it at two counts and prints the
// difference divided by the difference of the counts: the instructions of one
// trip, without the program's start and end, and free of the machine's load.
//
//   trip_count TRIPS [fresh]     fresh: new objects for every trip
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
