// The mkisofs output line parser, apart from the run that reads the lines so
// that it can be exercised on its own.
#include "burn/mkisofs_line.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

MkisofsLine parseMkisofsLine(const char *line) {
    MkisofsLine out;
    int sectors;
    if (sscanf(line, "Total extents scheduled to be written = %d", &sectors) == 1) {
        out.hasSectors = true;
        out.sectors = sectors;
    }

    char *rest;
    errno = 0;
    long n = strtol(line, &rest, 10);
    // No image has that many extents: whatever the line is, it is no count,
    // and doubled it would not fit.
    if (rest == line || errno == ERANGE || n > LONG_MAX / 2 || n < LONG_MIN / 2) return out;
    out.hasKBytes = true;
    out.kBytes = 2 * n;
    out.extentsWritten = strncmp(rest, " extents written", 16) == 0;
    if (*rest == ' ') {
        out.isKBytes = true;
    } else if (*rest == '.') {
        double percent;
        if (sscanf(line, "%lf", &percent) == 1) {
            out.hasPercent = true;
            out.percent = percent;
        }
    }
    return out;
}
