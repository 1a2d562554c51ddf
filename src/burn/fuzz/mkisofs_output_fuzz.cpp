// Fuzzes the mkisofs output line parser with any lines.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fuzz/fuzz_support.h"
#include "base/fuzz/lines.h"
#include "burn/mkisofs_line.h"

// Parses the input line by line and requires the flags of each result to agree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (const std::string &line : fuzz::lines(data, size)) {
        MkisofsLine said = parseMkisofsLine(line.c_str());
        // Recorder::run_mkisofs skips a line without hasKBytes before it looks at extentsWritten,
        // so the image size would be lost.
        fuzz::require(!said.extentsWritten || said.hasKBytes, "extents written without a number");
        fuzz::require(!(said.isKBytes && said.hasPercent), "both KBytes and a percentage");
    }
    return 0;
}
