// The writer and the reader one protocol connection holds: its place in
// their waiting lines and the records it claims.
#pragma once

#include <string>

class ServiceWaiter;
struct ServerContext;
struct WriterStatus;

// One per connection, used on the connection's thread only. The lines and
// records it changes are the daemon's (ServerContext); other threads read
// the records only as snapshots. How the connection waits its turn (rank
// hints, a cancel when the client speaks) is the waiter's.
class HeldDevices {
  public:
    enum Device { kWriter, kReader };
    HeldDevices(ServerContext &context, ServiceWaiter &waiter);
    HeldDevices(const HeldDevices &) = delete;
    HeldDevices &operator=(const HeldDevices &) = delete;

    // Takes a place in the device's line under name ("user@peer", what the
    // status pages show of it), waits its turn and claims the first free
    // record. When it throws ("no free writer", "waiting for writer
    // cancelled", the same for a reader) it holds nothing but, perhaps, the
    // place, which release gives back.
    void acquire(Device device, const std::string &name);
    // The record free again and the place left; what is not held is no
    // error.
    void release(Device device);
    // The index of the held device in its table; -1 while none is held.
    int index(Device device) const { return device == kWriter ? writer : reader; }
    // The record of the held device; throws when none is held.
    WriterStatus &record(Device device);

  private:
    ServerContext &context;
    ServiceWaiter &waiter;
    int writer = -1;
    int reader = -1;
};
