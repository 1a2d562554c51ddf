// The protocol slots: admission of a greeted connection, and the idle
// connection that makes room for it.
#include "server/slots.h"

#include <sys/socket.h>

#include <algorithm>

#include "base/log.h"

bool ProtocolSlots::take(Slot &slot, int descriptor, int most) {
    std::lock_guard<std::mutex> hold(lock);
    slot.descriptor = descriptor;
    slot.idleSince = std::chrono::steady_clock::now();
    slot.busy = false;
    slot.holding = false;
    slot.closedForRoom = false;
    if ((int)slots.size() >= most) {
        // Peers that connect and then say nothing must not lock out those
        // that come to work: the one idle longest that holds nothing goes.
        auto victim = slots.end();
        for (auto it = slots.begin(); it != slots.end(); ++it) {
            Slot *s = *it;
            if (s->busy || s->holding) continue;
            if (victim == slots.end() || s->idleSince < (*victim)->idleSince) victim = it;
        }
        if (victim == slots.end() || most <= 0) return false;
        Slot *s = *victim;
        auto idle = std::chrono::duration_cast<std::chrono::seconds>(slot.idleSince - s->idleSince);
        logger().log(2, String::empty + "ProtocolSlots: closing a connection idle for " +
                            (int)idle.count() + " seconds to make room");
        // Its descriptor is still open: it leaves the slots before it closes.
        shutdown(s->descriptor, SHUT_RDWR);
        s->taken = false;
        s->closedForRoom = true;
        slots.erase(victim);
    }
    slots.push_back(&slot);
    slot.taken = true;
    return true;
}

void ProtocolSlots::give(Slot &slot) {
    std::lock_guard<std::mutex> hold(lock);
    if (!slot.taken) return;
    slot.taken = false;
    slots.erase(std::remove(slots.begin(), slots.end(), &slot), slots.end());
}

bool ProtocolSlots::startCommand(Slot &slot) {
    std::lock_guard<std::mutex> hold(lock);
    slot.busy = true;
    return !slot.closedForRoom;
}

void ProtocolSlots::endCommand(Slot &slot, bool holding) {
    std::lock_guard<std::mutex> hold(lock);
    slot.busy = false;
    slot.holding = holding;
    slot.idleSince = std::chrono::steady_clock::now();
}

int ProtocolSlots::taken() {
    std::lock_guard<std::mutex> hold(lock);
    return (int)slots.size();
}
