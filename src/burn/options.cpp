// The burn options back to their defaults, as the protocol family sets them.
#include "burn/options.h"

void resetOptions(BurnOptions &o, int defaultSpeed) {
    int protocol = o.protocol;
    std::string volumeID = o.volumeID;
    bool hasVolumeID = o.hasVolumeID;
    o = BurnOptions();
    o.protocol = protocol;
    o.volumeID = volumeID;
    o.hasVolumeID = hasVolumeID;
    o.closeCD = o.joliet = o.rockRidge = protocol == 1;
    o.speed = defaultSpeed;
}
