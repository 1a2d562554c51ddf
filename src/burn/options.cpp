// The burn options back to their defaults, as the protocol family sets them.
#include "burn/options.h"

// Gives a medium its name and takes burn settings back to their defaults; a number without a case
// of its own, such as 1, is named as a CD-R.
const char *mediumName(int medium) {
    switch (medium) {
        case kMediumDVDplusRW:
            return "DVD+RW";
        case kMediumDVDplusR:
            return "DVD+R";
        case kMediumBDR:
            return "BD-R";
        case kMediumBDRE:
            return "BD-RE";
        default:
            return "CD-R";
    }
}

void resetOptions(BurnOptions &o, int defaultSpeed) {
    int protocol = o.protocol;
    std::string volumeID = o.volumeID;
    bool hasVolumeID = o.hasVolumeID;
    o = BurnOptions();
    o.protocol = protocol;
    o.volumeID = volumeID;
    o.hasVolumeID = hasVolumeID;
    // Protocol 1 alone turns these three on, whatever the struct's own initialisers say.
    o.closeCD = o.joliet = o.rockRidge = protocol == 1;
    o.speed = defaultSpeed;
}
