// The per-connection burn settings the set commands change and the burn
// jobs read.
#pragma once

#include <string>

enum Medium {
    kMediumCDR = 0,
    kMediumDVDplusRW = 2,
    kMediumDVDplusR = 3,
    kMediumBDR = 4,
    kMediumBDRE = 5
};

inline bool isBDMedium(int medium) {
    return medium == kMediumBDR || medium == kMediumBDRE;
}
// The media growisofs writes: DVD+R is written the CD way.
inline bool isGrowisofsMedium(int medium) {
    return medium == kMediumDVDplusRW || isBDMedium(medium);
}
// The name a client gives the medium: "CD-R", "DVD+RW", "DVD+R", "BD-R", "BD-RE".
const char *mediumName(int medium);

struct BurnOptions {
    int protocol = 1;
    bool blankTOC = false;
    std::string bootImage;  // empty: none
    bool hasBootImage = false;
    bool burnOffline = false;
    bool closeCD = true;
    int copies = 1;
    bool dao = false;
    bool dvdVideo = false;
    bool format = false;
    bool hfs = false;
    bool hideContents = false;
    bool joliet = true;
    bool laserOff = false;
    int medium = kMediumCDR;
    bool overburn = false;
    bool rockRidge = true;
    int speed = 4;
    bool verify = false;
    std::string volumeID;  // at most 32 characters
    bool hasVolumeID = false;
    bool warnIfNotEmpty = false;
};

// Every field back to its default; the protocol and the volume ID stay.
void resetOptions(BurnOptions &options, int defaultSpeed);
