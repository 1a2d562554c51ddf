// Fuzzes the scan of dvd+rw-format's redrawn percentage lines.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fuzz/fuzz_support.h"
#include "base/fuzz/lines.h"
#include "burn/dvd.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (const std::string &line : fuzz::lines(data, size)) {
        double percent = -1;
        if (scanFormatProgress(line.c_str(), percent) && std::isnan(percent)) {
            fprintf(stderr, "broken: a percentage that is no number\n");
            abort();
        }
    }
    return 0;
}
