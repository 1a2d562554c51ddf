// The mkisofs output lines as they are read during an image run: the size
// announced in advance, the progress and the final count.
#include "burn/mkisofs_line.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char *line;
    bool hasSectors;
    int sectors;
    bool hasKBytes;
    long kBytes;
    bool extentsWritten;
    bool isKBytes;
    bool hasPercent;
    double percent;
};

TEST(MkisofsLine, EachKindOfLine) {
    const Case cases[] = {
        {"Total extents scheduled to be written = 5120", true, 5120, false, 0, false, false, false,
         0},
        {"5120 extents written (10 MB)", false, 0, true, 10240, true, true, false, 0},
        {" 45.67% done, estimate finish Sun Dec 20 21:00:00 2026", false, 0, true, 90, false, false,
         true, 45.67},
        {"Total translation table size: 0", false, 0, false, 0, false, false, false, 0},
        {"Max brk space used 1a000", false, 0, false, 0, false, false, false, 0},
        {"12345", false, 0, true, 24690, false, false, false, 0},
        // A number too large to be counted in KBytes is no count at all.
        {"8888888888888888888 extents written", false, 0, false, 0, false, false, false, 0},
        {"-8888888888888888888 x", false, 0, false, 0, false, false, false, 0},
        {"99999999999999999999 extents written", false, 0, false, 0, false, false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        MkisofsLine said = parseMkisofsLine(c.line);
        EXPECT_EQ(said.hasSectors, c.hasSectors);
        EXPECT_EQ(said.sectors, c.sectors);
        EXPECT_EQ(said.hasKBytes, c.hasKBytes);
        EXPECT_EQ(said.kBytes, c.kBytes);
        EXPECT_EQ(said.extentsWritten, c.extentsWritten);
        EXPECT_EQ(said.isKBytes, c.isKBytes);
        EXPECT_EQ(said.hasPercent, c.hasPercent);
        EXPECT_DOUBLE_EQ(said.percent, c.percent);
    }
}

}  // namespace
