// The writer or reader a burn job holds, from its queue to its release.
#pragma once

#include <exception>
#include <memory>

#include "base/exception.h"
#include "base/log.h"
#include "server/held_devices.h"
#include "server/server.h"

// Runs what may fail where a failure changes nothing: the job's own failure
// is the one to report.
template <class F>
void dropFailure(F work) {
    try {
        work();
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        logger().log(3, String::empty + "dropped: " + e->message);
    }
}

// Made by queueing for the device: the wait tells the client its rank, the
// client may cancel it, and when it fails it throws and holds nothing (the
// queue is left). Destroyed on every path of the job, success or failure:
// the device's record is free again and the queue left, after what was
// asked for (ejectOnFailure, emptyImageOnRelease). The destructor throws
// nothing: what fails there is logged and dropped, since the job's own
// failure is the one to report. One lease per device and connection, used
// on the connection's thread only.
class Server::Lease {
  public:
    using Device = HeldDevices::Device;
    static constexpr Device kWriter = HeldDevices::kWriter;
    static constexpr Device kReader = HeldDevices::kReader;
    Lease(Server &server, Device device);
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    ~Lease();

    // When the job fails, the disc is ejected: the writer's only when it
    // holds one, the reader's tray always.
    void ejectOnFailure(bool eject) { ejectFailed = eject; }
    // The writer's image file is emptied before the writer is free, on
    // every path: the next job's image must not be the one emptied.
    void emptyImageOnRelease() { emptyImage = true; }

  private:
    // Built first, so that it lets go of the queue when the wait throws.
    struct Release {
        Server &server;
        Device device;
        ~Release();
    } release;
    const int exceptionsAtStart = std::uncaught_exceptions();
    bool ejectFailed = false;
    bool emptyImage = false;
};
