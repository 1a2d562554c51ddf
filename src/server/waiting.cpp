// How a protocol connection waits its turn in a service queue (rank hints,
// the client may cancel by speaking), claims and frees a writer or reader,
// and holds its writer while the user puts a disc in.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "base/exception.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/stream.h"
#include "burn/devices.h"
#include "config/config.h"
#include "server/context.h"
#include "server/lease.h"
#include "server/server.h"

namespace {

// A zero or negative time returns at once, so a wait scaled down to nothing costs no system call.
void sleepMs(int ms) {
    if (ms > 0) usleep((useconds_t)ms * 1000);
}

constexpr int kServicePollSeconds = 1;
// The disc wait scales this with discWaitPercent through discWaitMs; the queue's one-second poll
// above is used as it stands.
constexpr int kReservationPollSeconds = 5;

// Replaces the first occurrence of a placeholder; the line may grow.
void replaceFirst(std::string &line, const char *placeholder, const std::string &value) {
    // A line without the placeholder stays as it is, and a second occurrence in the same line is
    // left alone.
    size_t at = line.find(placeholder);
    if (at != std::string::npos) line.replace(at, strlen(placeholder), value);
}

// When a reservation made now ends: waitForCD minutes on.
time_t reservationEnd(const ConfigSnapshot &settings) {
    // The cast comes before the multiplication, so the product is computed as time_t: a waitForCD
    // of 10 ends 600 seconds from now.
    return time(nullptr) + (time_t)settings.waitForCD * 60;
}

}  // namespace

// Scales a wait by discWaitPercent and gives milliseconds: seconds * 1000 * percent / 100 shortens
// to seconds * 10 * percent. Five seconds at 100 give 5000, at 20 give 1000. A negative percentage
// counts as 0, which means no wait at all.
int Server::discWaitMs(int seconds) {
    long long percent = context.config.getActiveInt("discWaitPercent");
    if (percent < 0) percent = 0;
    return (int)(seconds * 10LL * percent);
}

// Returns false once the connection is among the first slots places, true if the client cancelled.
// It only asks for the position; entering and leaving the queue is up to the caller.
bool Server::waitForService(ServiceQueue *queue, int slots) {
    logger().log(2, String::empty + "Server::waitForService " + slots);
    int position = queue->position(connectionNumber);
    // One more than the real position, so the first pass already reports a rank. After that a hint
    // goes out only when the position drops: position 4 with 2 slots reads "rank 2", then "rank
    // 1".
    int previous = position + 1;
    bool cancelled = false;
    while (position > slots) {
        if (position < previous) {
            logger().log(3, String::empty + "Server::waitForService" + " until " + (slots + 1) +
                                " now " + (position + 1));
            link->toClient("HINT", new String(String::empty + "rank " + (position - slots)));
        }
        // With a silent link or no input there is nobody to listen to, so the wait is a plain
        // sleep and cannot be cancelled.
        if (link->isSilent() || link->input() == nullptr) {
            sleep(kServicePollSeconds);
        } else if (link->clientSpoke(kServicePollSeconds * 1000)) {
            cancelled = true;
        }
        previous = position;
        position = queue->position(connectionNumber);
        if (position > slots && cancelled) {
            logger().log(2, "Server::waitForService cancelled");
            return true;
        }
    }
    // The turn may come in the same pass in which the client spoke. The cancel still wins, so the
    // caller doesn't start a job nobody wants.
    if (cancelled) {
        logger().log(2, "Server::waitForService cancelled");
        return true;
    }
    logger().log(2, String::empty + "Server::waitForService " + position + " <= " + slots);
    return false;
}

// The release member is built before this body runs, so if a step after the acquire throws, its
// destructor still gives the device back.
Server::Lease::Lease(Server &server, Device device) : release{server, device} {
    server.devices.acquire(
        device, std::string(server.clientUserName.c_str()) + "@" + server.peerName.c_str());
    // The job's page follows the job onto its writer.
    if (device == kWriter && server.jobNumber > 0) {
        server.devices.record(HeldDevices::kWriter).holdFor(server.jobNumber);
        server.context.jobs.holdWriter(server.jobNumber, server.writerIndex());
    }
}

// This body runs before the release member is destroyed, so ejecting and truncating happen while
// the device is still held.
Server::Lease::~Lease() {
    Server &s = release.server;
    // Comparing with the count taken at the start tells a failure during this lease from an
    // exception that was already under way when it began.
    bool failed = std::uncaught_exceptions() > exceptionsAtStart;
    if (release.device == kWriter) {
        if (failed && ejectFailed && s.writerIndex() >= 0) {
            // An exception leaving a destructor would end the program, hence the wrapper around
            // the drive's commands.
            dropFailure([&] {
                if (!s.noDisc(false)) s.recorder().eject();
            });
        }
        // Done after success and failure alike, but only for a writer's lease.
        if (emptyImage) s.truncateImage();
    } else if (failed && ejectFailed && s.readerIndex() >= 0) {
        dropFailure([&] { ejectReaderTray(s.context.config, s.readerIndex()); });
    }
}

Server::Lease::Release::~Release() {
    server.devices.release(device);
}

WriterStatus &Server::writerRecord() {
    return devices.record(HeldDevices::kWriter);
}

void Server::sendReservationNotice() {
    Config &cfg = context.config;
    // The "e" closes the file on exec, so a program started meanwhile does not inherit it.
    FILE *file = fopen(cfg.waitForCDFile(), "re");
    if (file == nullptr) {
        link->sendLine("INFO", "Please insert a CD-R(W)!");
        return;
    }
    const ConfigSnapshot &settings = cfg.settings();
    std::string minutes = std::to_string(settings.waitForCD);
    // Writers are counted from 0 inside and from 1 for the user.
    std::string number = std::to_string(writerIndex() + 1);
    // The model the device set-up found, else the device text.
    std::string type;
    // An index outside the table leaves the type empty, and $writerType then vanishes from the
    // text.
    if (writerIndex() >= 0 && writerIndex() < Config::kMaxDevices) {
        const char *model = settings.writers[writerIndex()].model;
        const char *device = settings.writers[writerIndex()].device;
        type = model && *model ? model : (device ? device : "");
    }
    char piece[1024];
    while (fgets(piece, sizeof piece, file)) {
        // A line longer than the buffer arrives in pieces, each sent as its own INFO line.
        piece[strcspn(piece, "\n")] = 0;
        std::string line = piece;
        replaceFirst(line, "%d", minutes);
        replaceFirst(line, "$reservedMinutes", minutes);
        replaceFirst(line, "$writerNo", number);
        replaceFirst(line, "$writerType", type);
        // The text goes through "%s" so that a percent sign left in it is not taken for a format.
        link->sendLine("INFO", "%s", line.c_str());
    }
    fclose(file);
}

// Returns only when a disc was detected; a cancel or the end of the time leaves by exception.
void Server::reserveWriter() {
    Config &cfg = context.config;
    if (cfg.settings().ejectOnReservation) recorder().eject();
    sendReservationNotice();
    if (options.burnOffline) {
        link->replyOK("burning offline");
    } else {
        link->sendLine("HINT", "writer reserved");
    }
    // Comes after the notice and the OK, so both are sent before the link turns silent.
    link->setSilent(options.burnOffline);

    const ConfigSnapshot &settings = cfg.settings();
    WriterStatus &record = writerRecord();
    // Must precede waitForDisc, which compares the clock with the end time kept in this record.
    record.reserve(std::string(clientUserName.c_str()) + "@" + peerName.c_str(),
                   reservationEnd(settings), options.medium);
    logger().log(2, "writer reserved - waiting for CD");

    DiscWait outcome = waitForDisc([this] { return noDisc(true); }, record);
    if (outcome != DiscWait::kDetected) {
        recorder().load();
        throw new Exception(outcome == DiscWait::kCancelled ? "reservation cancelled"
                                                            : "reservation timeout");
    }
    link->sendLine("HINT", "CD detected");
    // What was known of the medium dates from before this disc went in.
    medium.reset();
}

// The reader's counterpart of reserveWriter: the same wait and end time, but no notice and no
// loading of the tray on failure.
void Server::waitForMaster() {
    Config &cfg = context.config;
    WriterStatus &record = devices.record(HeldDevices::kReader);
    // The reader's holder is not named on the status pages.
    record.reserve("", reservationEnd(cfg.settings()), 0);
    logger().log(2, "reader reserved - waiting for the master");

    const char *device = readerDevice(cfg, readerIndex());
    DiscWait outcome =
        waitForDisc([&] { return noDiscIn(device, true, &Server::ejectReader); }, record);
    if (outcome != DiscWait::kDetected) {
        throw new Exception(outcome == DiscWait::kCancelled ? "waiting for the master cancelled"
                                                            : "no master in the CD-ROM drive");
    }
    link->sendLine("HINT", "CD detected");
}

Server::DiscWait Server::waitForDisc(const std::function<bool()> &noDiscYet,
                                     const WriterStatus &record) {
    // The first look comes before any wait. A cancel or the end of the time
    // counts even when the look after it finds a disc.
    bool cancelled = false;
    bool expired = false;
    while (noDiscYet()) {
        if (cancelled || expired) break;
        // Worked out anew on each pass, so a changed discWaitPercent applies from the next look
        // on.
        int ms = discWaitMs(kReservationPollSeconds);
        if (options.burnOffline || link->input() == nullptr) {
            sleepMs(ms);
        } else if (link->clientSpoke(ms)) {
            cancelled = true;
        }
        // Checked after the wait, and strictly greater, so the second in which the reservation
        // ends still belongs to it.
        expired = time(nullptr) > record.time.load();
    }
    // A cancel outranks the end of the time when both fall in the same pass.
    if (cancelled) return DiscWait::kCancelled;
    return expired ? DiscWait::kExpired : DiscWait::kDetected;
}
