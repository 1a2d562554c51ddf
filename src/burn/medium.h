// What the medium checks and the tool runs found out about the disc in a
// connection's writer.
#pragma once

struct MediumState {
    // In 2048-byte blocks, as cdrecord counts them.
    int blocksTotal = 0;
    int blocksCurrent = 0;
    int blocksRemaining = 0;
    int sectorSize = 2048;
    // Size of the image mkisofs makes, in 2048-byte sectors.
    int imageSectors = 0;
    bool isBlank = false;
    bool singleSession = false;
    bool erasable = false;
    int imageKBytes = 0;
    bool firstTrackIsData = false;
    // Start of the last and of the next session; -1 while unknown.
    int msinfoStart = -1;
    int msinfoNext = -1;
    // -1 is what cdrecord reports for a disc without ATIP (a DVD); -2: not read.
    int manufacturerIndex = -2;
    int writeSpeed = 1;
    // What kind of disc cdrecord said it found: "CD" when it read an ATIP,
    // else the DVD (or BD, HD DVD) type it named; "" while it said nothing.
    char discType[24] = "";
    // What dvd+rw-mediainfo said of a BD: the disc's blocks (0 while it
    // said nothing), and whether it takes no more sessions.
    int discBlocks = 0;
    bool discClosed = false;

    // A new disc was found: everything but isBlank is unknown again.
    void reset() {
        bool blank = isBlank;
        *this = MediumState();
        isBlank = blank;
    }
};
