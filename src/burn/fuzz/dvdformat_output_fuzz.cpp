// Fuzzes the scan of dvd+rw-format's redrawn percentage lines.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fuzz/fuzz_support.h"
#include "base/fuzz/lines.h"
#include "burn/dvd.h"

// Cuts the input into lines and aborts when one accepted as progress gives a percentage outside 0
// to 100.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (const std::string &line : fuzz::lines(data, size)) {
        double percent = -1;
        // The negated range also catches NaN, which fails both comparisons; percent < 0 || percent
        // > 100 would miss it.
        if (scanFormatProgress(line.c_str(), percent) && !(percent >= 0 && percent <= 100)) {
            fprintf(stderr, "broken: a percentage out of 0..100\n");
            abort();
        }
    }
    return 0;
}
