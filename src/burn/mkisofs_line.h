// What one line of mkisofs's output says about the image being made: its
// size in advance, the extents written, and the progress.
#pragma once

struct MkisofsLine {
    // "Total extents scheduled to be written = N": the image's 2048-byte
    // sectors.
    bool hasSectors = false;
    int sectors = 0;
    // A line that begins with a number: that many extents, as KBytes.
    bool hasKBytes = false;
    long kBytes = 0;
    // ... followed by " extents written": the size of the finished image.
    bool extentsWritten = false;
    // ... followed by a blank: the KBytes written so far.
    bool isKBytes = false;
    // ... followed by '.': the percentage done, as it stands in the line.
    bool hasPercent = false;
    double percent = 0;
};

MkisofsLine parseMkisofsLine(const char *line);
