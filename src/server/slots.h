// The slots of the burning protocol, and which connection gives way when a
// newcomer finds them all taken.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

class ProtocolSlots {
  public:
    // One connection's place; its fields are read and written under the
    // lock of the slots only, by its own thread and by a newcomer's.
    struct Slot {
        int descriptor = -1;
        std::chrono::steady_clock::time_point idleSince;
        // Running a command: it is not idle, whatever it holds.
        bool busy = false;
        // Logged in, or holding a session, a project being saved or a
        // device: closing it would take that from its user.
        bool holding = false;
        bool taken = false;
        bool closedForRoom = false;
    };

    // Takes a slot for the connection on descriptor when fewer than most
    // are taken; else makes one free by closing the connection that has
    // been idle longest and holds nothing. False when every slot belongs to
    // a connection that is busy or holds something.
    bool take(Slot &slot, int descriptor, int most);
    // Gives the slot back. Called before the descriptor is closed: until
    // then a newcomer may still shut the connection down.
    void give(Slot &slot);
    // A command line arrived: false when the connection was closed to make
    // room meanwhile, and the line must not run.
    bool startCommand(Slot &slot);
    // The command is done; the connection is idle from now on.
    void endCommand(Slot &slot, bool holding);
    int taken();

  private:
    std::mutex lock;
    std::vector<Slot *> slots;
};
