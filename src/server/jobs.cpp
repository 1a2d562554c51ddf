// The burn jobs of a connection (blank, burn a session, copy a CD) from the
// command to the final reply, and the checks of the disc in the writer they
// and the reservation use. On every path the devices held are freed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/exception.h"
#include "base/log.h"
#include "base/process.h"
#include "base/queue.h"
#include "burn/cdrecord.h"
#include "burn/devices.h"
#include "config/config.h"
#include "server/context.h"
#include "server/lease.h"
#include "server/server.h"
#include "server/statistics.h"
#include "store/session.h"

namespace {

constexpr int kNoDiscAttempts = 20;
// Seconds between the looks at a drive without a disc, and at one that is
// becoming ready.
constexpr int kEmptyTrayWait = 1;
constexpr int kBecomingReadyWait = 2;

bool isDirectory(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void sleepMs(int ms) {
    if (ms > 0) usleep((useconds_t)ms * 1000);
}

}  // namespace

Recorder Server::recorder() {
    return Recorder(context.config, writerIndex(), writerRecord(), medium, *this);
}

BurnSource Server::burnSource() {
    BurnSource source;
    if (currentSession) {
        for (const char *track = currentSession->firstTrack(); track;
             track = currentSession->nextTrack())
            source.tracks.push_back(track);
    }
    source.userName = userName.c_str();
    source.requestTime = burnRequestTime;
    return source;
}

bool Server::noDisc(bool openTray) {
    return noDiscIn(writerDevice(context.config, writerIndex()), openTray, &Server::ejectWriter);
}

void Server::ejectWriter() {
    recorder().eject();
}

void Server::ejectReader() {
    ejectReaderTray(context.config, readerIndex());
}

bool Server::noDiscIn(const char *device, bool openTray, void (Server::*eject)()) {
    const char *topic = "Server::noDisc()";
    for (int attempt = 1; attempt <= kNoDiscAttempts; attempt++) {
        Cdrecord inquiry(context.config, device);
        inquiry.addArg("-inq");
        inquiry.addArg("-V");
        int r = inquiry.run();
        logger().trace(topic, "1 %d", r);
        if (r == 0 && inquiry.unitReadyPassed()) return false;
        logger().trace(topic, "2");
        if (inquiry.noMedium() && inquiry.noMediumTrayClosed()) {
            if (attempt == 1) {
                logger().trace(topic, "5");
                sleepMs(discWaitMs(kEmptyTrayWait));
                continue;
            }
            // The tray opens so that a disc can be put in.
            if (openTray) (this->*eject)();
        }
        logger().trace(topic, "3");
        if (inquiry.becomingReady()) {
            logger().trace(topic, "4");
            sleepMs(discWaitMs(kBecomingReadyWait));
            continue;
        }
        return true;
    }
    return true;
}

void Server::readATIP() {
    Cdrecord cdrecord(context.config, writerIndex(), &medium);
    cdrecord.addArg("-atip");
    char path[4096];
    childLogPath(path, sizeof path);
    cdrecord.setOutputLog(path);
    cdrecord.run();
}

void Server::checkMediumKind() {
    readATIP();
    const char *found = medium.discType;
    // cdrecord reports a disc without ATIP by manufacturer index -1.
    bool noATIP = medium.manufacturerIndex == -1;
    bool cd = strcmp(found, "CD") == 0 && !noATIP;
    bool other = !cd && (*found != 0 || noATIP);
    const char *wanted = options.medium == kMediumCDR ? nullptr : mediumName(options.medium);
    if (wanted == nullptr && other) {
        throw new Exception("Invalid medium! The writer holds a %s, not a CD-R(W).",
                            *found ? found : "DVD");
    }
    if (wanted != nullptr && cd) {
        throw new Exception("Invalid medium! The writer holds a %s, not a %s.",
                            medium.erasable ? "CD-RW" : "CD-R", wanted);
    }
    // growisofs would write a DVD burn onto a BD as well; which BD a BD
    // burn has is dvd+rw-mediainfo's to tell.
    bool bd = strncmp(found, "BD-", 3) == 0;
    if (wanted != nullptr && !isBDMedium(options.medium) && bd) {
        throw new Exception("Invalid medium! The writer holds a %s, not a %s.", found, wanted);
    }
}

void Server::readTOC() {
    logger().log(5, "Server::readTOC() start");
    Cdrecord cdrecord(context.config, writerIndex(), &medium);
    char path[4096];
    childLogPath(path, sizeof path);
    cdrecord.setOutputLog(path);
    cdrecord.addArg("-toc");
    cdrecord.start(nullptr, false);
    medium.isBlank = true;
    while (const char *line = cdrecord.readLine(0)) {
        if (strncmp(line, "track:", 6) == 0) medium.isBlank = false;
    }
    cdrecord.getResult();
    logger().log(5, String::empty + "Server::readTOC() isBlank = " + (medium.isBlank ? 1 : 0));
}

void Server::writeCD(const BurnSource &source, std::unique_ptr<Process> image) {
    Recorder r = recorder();
    try {
        r.run_cdrecord2(options, source, std::move(image));
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        if (e->message.equals("restartWithoutMulti")) {
            // No room for a further session: the disc is written closed.
            options.closeCD = true;
            r.run_cdrecord2(options, source);
        } else if (e->message.equals("perhaps a DVD+RW")) {
            throw new Exception("Invalid medium!");
        } else {
            throw owned.release();
        }
    }
    writerStartTime = r.writerStartTime;
}

void Server::truncateImage() {
    Config &cfg = context.config;
    if (!cfg.settings().removeSessions || cfg.settings().imageOnTheFly || writerIndex() < 0) return;
    int fd = ::open(writerImageFile(cfg, writerIndex()), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

void Server::run_cdrecordBlank(const char *mode) {
    recorder().run_cdrecordBlank(options, mode);
}

// Only DVDplusRW, which serves every connection of the daemon, writes DVDs.
void Server::writeDVD() {
    throw new Exception("Invalid medium!");
}

void Server::verify() {
    Recorder r = recorder();
    if (currentSession)
        r.verifySession(options, currentSession->firstTrack());
    else
        r.verifyCopy(options, readerIndex());
}

void Server::blankJob() {
    Config &cfg = context.config;
    Lease writer(*this, Lease::kWriter);
    writer.ejectOnFailure(cfg.settings().ejectOnDone);
    std::string line = std::string(link->line()) + " ";
    const char *mode = "help";
    if (line.find(" all ") != std::string::npos)
        mode = "all";
    else if (line.find(" fast ") != std::string::npos)
        mode = "fast";
    else if (line.find(" session ") != std::string::npos)
        mode = "session";
    reserveWriter();
    readATIP();
    readTOC();
    link->sendLine("HINT", "cdrecord started");
    run_cdrecordBlank(mode);
    writerRecord().percentDone = 100;
    readTOC();
    if (cfg.settings().ejectOnDone) recorder().eject();
    logger().log(3, "cdrecord success");
}

// A failed copy is recorded in the statistics as it failed, with what the
// disc holds now; the caller's lease frees the writer.
void Server::burnSessionCopy(int copy, bool isData, const BurnSource &source) {
    const char *kind = isData ? "S" : "I";
    try {
        reserveWriter();
        if (options.warnIfNotEmpty) {
            readTOC();
            if (!medium.isBlank) throw new Exception("medium is not empty");
        }
        checkMediumKind();
        if (isGrowisofsMedium(options.medium)) {
            writeDVD();
        } else {
            if (options.blankTOC) blankTOCBeforeWrite();
            std::unique_ptr<Process> image;
            if (isData) {
                link->sendLine("HINT", "making image");
                image = recorder().run_mkisofs(options, source);
                link->sendLine("HINT", "image ready");
            }
            link->sendLine("HINT", "cdrecord started");
            writeCD(source, std::move(image));
        }
        if (options.verify) verify();
        sessionEnded(context, jobFacts(), kind, "OK");
        if (context.config.settings().ejectOnDone) recorder().eject();
        logCopySuccess(copy);
    } catch (Exception *e) {
        dropFailure([&] { readTOC(); });
        sessionEnded(context, jobFacts(), kind, e->message.c_str());
        throw;
    }
}

void Server::blankTOCBeforeWrite() {
    link->sendLine("HINT", "blanking TOC");
    try {
        run_cdrecordBlank("fast");
    } catch (Exception *e) {
        // A write-once disc has no table of contents to blank; only an
        // erasable one that refuses fails.
        if (medium.erasable) throw;
        std::unique_ptr<Exception> owned(e);
    }
}

void Server::logCopySuccess(int copy) {
    if (options.copies < 2)
        logger().log(3, "cdrecord success");
    else
        logger().log(3, String::empty + "cdrecord success (copy " + copy + ")");
}

void Server::burnSessionJob() {
    burnRequestTime = time(nullptr);
    Lease writer(*this, Lease::kWriter);
    writer.ejectOnFailure(context.config.settings().ejectOnDone);
    writer.emptyImageOnRelease();
    writerStartTime = time(nullptr);
    const char *first = currentSession ? currentSession->firstTrack() : nullptr;
    if (first == nullptr) throw new Exception("empty session");
    bool isData = isDirectory(first);
    BurnSource source = burnSource();
    for (int copy = 1; copy <= options.copies; copy++) burnSessionCopy(copy, isData, source);
}

// As burnSessionCopy, for a copy of the master in the reader.
void Server::burnCopyCopy(int copy) {
    Config &cfg = context.config;
    try {
        reserveWriter();
        checkMediumKind();
        if (options.blankTOC) {
            link->sendLine("HINT", "blanking TOC");
            run_cdrecordBlank("fast");
        }
        link->sendLine("HINT", "cdrecord started");
        devices.record(HeldDevices::kReader).state = WriterStatus::kReading;
        Recorder r = recorder();
        if (!cfg.getActiveBoolean("cdrdao")) {
            r.run_cdrecordCopy(options, readerIndex());
            writerStartTime = r.writerStartTime;
            // The copy's source is the master, whatever session the
            // connection has open.
            if (options.verify) r.verifyCopy(options, readerIndex());
        } else {
            r.run_cdrdaoCopy(options, readerIndex());
            writerStartTime = r.writerStartTime;
            // An audio master leaves nothing to compare.
            if (options.verify && medium.firstTrackIsData) r.verifyCopy(options, readerIndex());
        }
        sessionEnded(context, jobFacts(), "C", "OK");
        recorder().eject();
        logCopySuccess(copy);
    } catch (Exception *e) {
        dropFailure([&] { readTOC(); });
        sessionEnded(context, jobFacts(), "C", e->message.c_str());
        throw;
    }
}

void Server::burnCopyJob() {
    Config &cfg = context.config;
    Lease reader(*this, Lease::kReader);
    reader.ejectOnFailure(true);
    ejectReaderTray(cfg, readerIndex());
    Lease writer(*this, Lease::kWriter);
    writer.ejectOnFailure(true);
    writerStartTime = time(nullptr);
    link->sendLine("INFO", "Please insert the master CD into the CD-ROM drive No. %d!",
                   readerIndex() + 1);
    // The tray was opened for the master: a copy read from it now would
    // read no disc.
    waitForMaster();
    for (int copy = 1; copy <= options.copies; copy++) burnCopyCopy(copy);
    ejectReaderTray(cfg, readerIndex());
}

// The number is told first, so that a client can show its user the job's
// page while the job still waits for a writer. The job has ended before the
// final reply: a client that asks for the page on the reply finds the result.
void Server::numberedJob(const char *kind, void (Server::*job)()) {
    std::string owner = std::string(clientUserName.c_str()) + "@" + peerName.c_str();
    jobNumber = context.jobs.begin(kind, owner, connectionNumber);
    struct Ender {
        Server &s;
        ~Ender() { s.jobNumber = 0; }
    } ender{*this};
    link->sendLine("HINT", "job %d /job/%d", jobNumber, jobNumber);
    try {
        (this->*job)();
    } catch (Exception *e) {
        context.jobs.end(jobNumber, e->message.c_str());
        throw;
    } catch (...) {
        context.jobs.end(jobNumber, "internal error");
        throw;
    }
    context.jobs.end(jobNumber, "");
    link->replyOK("cdrecord success");
}
