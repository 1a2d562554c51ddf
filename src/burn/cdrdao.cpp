// The cdrdao output parser: the table of contents of the master and the
// progress lines of a copy.
#include "burn/cdrdao.h"

#include <cstdio>

#include "burn/medium.h"
#include "config/config.h"

Cdrdao::Cdrdao(Config &config, MediumState *medium)
    : Process(config.getActiveText("cdrdaoPath")), medium(medium) {}

const char *Cdrdao::readLine(int timeoutSeconds) {
    const char *line = Process::readLine(timeoutSeconds);
    if (line) parse(line);
    return line;
}

void Cdrdao::parse(const char *line) {
    kind = kOtherLine;
    int a = 0, b = 0, c = 0;
    // A row of the master's table of contents: " 1      DATA    4      00:00:00(..."
    if (sscanf(line, "%d DATA %d", &a, &b) == 2) {
        if (a == 1 && medium) medium->firstTrackIsData = true;
        return;
    }
    int n = sscanf(line, "Wrote %d of %d MB (Buffer %d", &a, &b, &c);
    if (n < 2) return;
    // cdrdao of today prints "(Buffers %3d%% %3d%%)" when the drive reports
    // its own buffer as well; the first is cdrdao's, the one a FIFO fill
    // means.
    if (n == 2 && sscanf(line, "Wrote %d of %d MB (Buffers %d", &a, &b, &c) == 3) n = 3;
    // Figures no copy can have would put the writer's percentage or fifo
    // out of 0..100: such a line is no progress.
    if (a < 0 || b < 0 || a > b || (n >= 3 && (c < 0 || c > 100))) return;
    written = a;
    total = b;
    fill = n >= 3 ? c : 100;
    kind = kProgress;
}
