// The recording operations: writing a session (with the image piped from
// mkisofs on the fly), blanking, copying a CD, and the trays.
#include "burn/recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/exception.h"
#include "base/log.h"
#include "base/process.h"
#include "base/queue.h"
#include "burn/cdrdao.h"
#include "burn/cdrecord.h"
#include "burn/devices.h"
#include "burn/medium.h"
#include "burn/options.h"
#include "burn/sink.h"
#include "config/config.h"

namespace {

// Sectors a track on the fly is padded up to, so that the disc reads back
// even when the image is tiny.
constexpr int kMinimumTrackSectors = 512;

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined does not, and addTrackArgs then treats it as a track file.
bool isDirectory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The exception is thrown as a pointer, so whoever catches it for good has to delete it. Call this
// only once the exit status is known to be non-zero.
[[noreturn]] void failRecording(Cdrecord &cdrecord) {
    const char *cause = cdrecord.errorText();
    throw new Exception("%s", cause ? cause : "unknown cdrecord error");
}

}  // namespace

// The result decides whether value may be read: it stays untouched when the item is missing or is
// no Integer, and callers pass it in uninitialised. When both values are equal it is filled in,
// but the result is still false.
bool gracetimeChanged(Config &config, int &value) {
    int index = config.find("gracetime");
    if (index < 0) return false;
    ConfigItem *item = config.item(index);
    if (!item->activeValue->isInstanceOf("Integer") || !item->defaultValue->isInstanceOf("Integer"))
        return false;
    value = static_cast<Integer *>(item->activeValue)->value;
    return value != static_cast<Integer *>(item->defaultValue)->value;
}

bool runSchedulerHelper(Config &config, pid_t pid) {
    Process helper(config.getActiveText("setSchedulerPath"));
    helper.addArg("%d", (int)pid);
    helper.addArg("RR");
    helper.addArg("%d", Recorder::kRealtimePriority);
    // No output log: what the helper says is of no use to anybody.
    if (helper.run() == 0) return true;
    logger().logVerbose("Cannot set scheduler to RR %d", Recorder::kRealtimePriority);
    return false;
}

bool giveRealtimePriority(Config &config, pid_t pid) {
    struct sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = Recorder::kRealtimePriority;
    // Real-time scheduling normally needs a privilege the process may lack; the call then fails
    // and the helper gets its turn.
    if (sched_setscheduler(pid, SCHED_RR, &param) == 0) return true;
    return runSchedulerHelper(config, pid);
}

double blankEstimate(const char *mode, const MediumState &medium, long elapsedSeconds) {
    // The speed is a divisor below, so zero or less counts as 1.
    int speed = medium.writeSpeed > 0 ? medium.writeSpeed : 1;
    long expected;
    // At speed 4 a fast blanking is expected to take 240 / 4 + 9 = 69 seconds. For the whole disc,
    // 75 blocks make one second at speed 1: 360000 blocks at speed 4 give 4800 / 4 + 9 = 1209.
    // Without a known size the guess is 4800.
    if (strstr(mode, "fast"))
        expected = 240 / speed + 9;
    else if (medium.blocksTotal > 0)
        expected = medium.blocksTotal / 75 / speed + 9;
    else
        expected = 4800;
    // A fifth is added so that the estimate tends to lag behind: 69 becomes 82 in whole seconds,
    // and 41 elapsed seconds then give 50 percent.
    expected = expected * 12 / 10;
    double percent = elapsedSeconds * 100.0 / expected;
    // An overdue blanking stays at 99; run_cdrecordBlank reports 100 itself once the exit status
    // is good.
    return percent >= 100 ? 99.0 : percent;
}

void Recorder::addRecordingArgs(Cdrecord &cdrecord, const BurnOptions &options,
                                bool overburnWords) {
    // These options have to come before the track arguments, so callers add the tracks afterwards.
    // The overburn words are left out for a disc copy, which passes false.
    addWords(cdrecord, config.settings().cdrecordArgs);
    if (overburnWords && options.overburn) {
        addWords(cdrecord, config.getActiveText("overburnSupportArgs"));
        cdrecord.ignoreMayNotFit = true;
    }
    if (config.settings().burnProof) cdrecord.addArg("driveropts=burnproof");
    // Either the request or the configuration is enough to keep the laser off; neither can turn it
    // back on against the other.
    if (options.laserOff || !config.settings().laser) cdrecord.addArg("-dummy");
    int grace;
    if (gracetimeChanged(config, grace)) cdrecord.addArg("gracetime=%d", grace);
    // Leaves the disc open, so that a further session can follow.
    if (!options.closeCD) cdrecord.addArg("-multi");
    cdrecord.addArg("speed=%d", options.speed);
    cdrecord.addArg("-v");
}

// The client gets the raw line first and then the hint drawn from it. lineKind, getProgress and
// fifo take no line, so they must be asked before the next readLine.
void Recorder::handleRecordingLine(Cdrecord &cdrecord, const char *line) {
    sendLine(sink, "CDRECORD", "%s", line);
    if (cdrecord.lineKind() == Cdrecord::kBlockCounts) {
        int overhead = medium.blocksCurrent == medium.blocksTotal ? Cdrecord::kFirstSessionOverhead
                                                                  : Cdrecord::kLaterSessionOverhead;
        // A session's overhead is taken off what remains, and a remainder smaller than that is
        // reported as 0, never as a negative size.
        long long free = medium.blocksRemaining - overhead;
        if (free < 0) free = 0;
        // Half-kilobyte units per sector: 4 for 2048 bytes, so 360000 blocks become 4 * 360000 / 2
        // = 720000 KBytes. The long long keeps the products from overflowing an int.
        long long k = medium.sectorSize / 512;
        sendLine(sink, "HINT", "capacity %lld %lld %lld", k * medium.blocksTotal / 2,
                 k * medium.blocksCurrent / 2, k * free / 2);
    } else if (cdrecord.lineKind() == Cdrecord::kTrackProgress) {
        int written, total;
        cdrecord.getProgress(written, total);
        // More written than the tracks announced (a track cdrecord did not
        // size) is no more than done.
        writer.percentDone =
            total == 0 || written >= total ? 100 : (int)((long long)written * 100 / total);
        writer.fifo = cdrecord.fifo();
        sendLine(sink, "HINT", "Track 01: %d of %d", written, total);
    } else if (strncmp(line, "Fixating...", 11) == 0) {
        // Fixating has no progress of its own here, so the percentage starts again at 0 and the
        // buffer counts as full.
        writer.fifo = 100;
        writer.percentDone = 0;
        writer.state = WriterStatus::kFixating;
        sendLine(sink, "HINT", "fixating");
    }
}

void Recorder::finishRecording(Cdrecord &cdrecord) {
    // The end of the output alone does not mean success; the exit status is checked before the
    // client hears that the disc was closed.
    if (cdrecord.getResult() != 0) failRecording(cdrecord);
    if (medium.singleSession) sendLine(sink, "HINT", "CD was closed");
}

bool Recorder::addTrackArgs(Cdrecord &cdrecord, const BurnOptions &options,
                            const BurnSource &source) {
    // The list must not be empty, which run_cdrecord2 checks beforehand. The first track alone
    // decides how the whole session is written.
    const std::string &first = source.tracks.front();
    if (isDirectory(first)) {
        if (!config.settings().imageOnTheFly) {
            cdrecord.addArg("-data");
            // The image file must have been made by run_mkisofs before this run.
            cdrecord.addArgText(writerImageFile(config, writerIndex));
            return false;
        }
        // A pipe has no size to look up, so cdrecord is told it in advance. The image must
        // therefore have been measured, or imageSectors is still 0.
        cdrecord.addArg("tsize=%ds", medium.imageSectors);
        // Makes cdrecord wait for data on its standard input before it opens the drive, as mkisofs
        // may need a while for its first bytes.
        cdrecord.addArg("-waiti");
        // An image of 200 sectors gets 312 sectors of padding; one of 512 or more gets none.
        if (medium.imageSectors < kMinimumTrackSectors)
            cdrecord.addArg("padsize=%ds", kMinimumTrackSectors - medium.imageSectors);
        cdrecord.addArg("-data");
        cdrecord.addArg("-");
        return true;
    }
    if (first.find(".wav") != std::string::npos) {
        // Audio tracks consist of whole blocks, so a last block that is only partly filled is
        // padded. options.dao is looked at for these tracks only.
        cdrecord.addArg("-pad");
        if (options.dao) cdrecord.addArg("-dao");
    } else {
        cdrecord.addArg("-data");
    }
    // addArg takes a format, so a percent sign in a path would be misread there; addArgText takes
    // the path as it stands.
    for (const std::string &track : source.tracks) cdrecord.addArgText(track.c_str());
    return false;
}

std::unique_ptr<Process> Recorder::startImageInto(Cdrecord &cdrecord, const BurnOptions &options,
                                                  const BurnSource &source,
                                                  std::unique_ptr<Process> image) {
    // Ownership passes to the caller, who must keep the process until cdrecord has read the whole
    // image, since destroying it ends mkisofs.
    std::unique_ptr<Process> mkisofs = std::move(image);
    if (!mkisofs) {
        mkisofs = std::make_unique<Process>(config.getActiveText("mkisofsPath"));
        addMkisofsArgs(*mkisofs, options, source);
    }
    // The result is ignored on purpose: the burn goes on at ordinary priority.
    giveRealtimePriority(config, mkisofs->getPid());
    // cdrecord gets a descriptor of its own, while the original stays with mkisofs. Close-on-exec
    // keeps the copy from leaking into other programs started meanwhile.
    int in = fcntl(mkisofs->stdoutFd(), F_DUPFD_CLOEXEC, 0);
    if (in < 0) throw new Exception("inPipe failed");
    cdrecord.setStdinFd(in);
    return mkisofs;
}

namespace {

// Reads what mkisofs has said; false once its messages have ended.
bool drainImageMessages(Process &mkisofs, int &lines) {
    do {
        // Reading comes before the test for pending lines, because after a poll the data is still
        // in the pipe and not yet in the line buffer.
        if (mkisofs.readLine(0) == nullptr) return false;
        logger().trace("imageOTF", "mkisofs %d", ++lines);
    } while (mkisofs.hasPendingLine());
    return true;
}

}  // namespace

bool Recorder::drainRecordingLines(Cdrecord &cdrecord, int &lines) {
    do {
        const char *line = cdrecord.readLine(0);
        // A null line is the end of the output and makes followRecording return.
        if (line == nullptr) return false;
        logger().trace("imageOTF", "cdrecord %d", ++lines);
        handleRecordingLine(cdrecord, line);
    } while (cdrecord.hasPendingLine());
    return true;
}

void Recorder::followRecording(Cdrecord &cdrecord, Process *mkisofs) {
    // mkisofs's messages only go to its output log, but they must be read
    // or it would stop once their pipe is full.
    bool watchMkisofs = mkisofs != nullptr;
    int mkisofsLines = 0;
    int cdrecordLines = 0;
    for (;;) {
        // poll skips a negative descriptor and leaves its revents at 0, so the second entry is
        // idle until mkisofs is watched.
        struct pollfd fds[2] = {{cdrecord.stdoutFd(), POLLIN, 0}, {-1, POLLIN, 0}};
        if (watchMkisofs) fds[1].fd = mkisofs->stderrFd();
        // Lines already read into a buffer are invisible to poll. Waiting while one is pending
        // could block although there is work to do; without the poll, revents stays 0 and the
        // pending tests below decide.
        bool pending = cdrecord.hasPendingLine() || (watchMkisofs && mkisofs->hasPendingLine());
        if (!pending && poll(fds, 2, -1) < 0) {
            // A signal only interrupted the wait; the sets are built anew.
            if (errno == EINTR) continue;
            throw new Exception("Server::run_cdrecord2: poll failed");
        }
        // Once its messages have ended mkisofs is no longer watched, as a closed pipe would make
        // every poll return at once. The loop itself goes on until cdrecord's output ends.
        if (watchMkisofs && (fds[1].revents != 0 || mkisofs->hasPendingLine()))
            watchMkisofs = drainImageMessages(*mkisofs, mkisofsLines);
        if ((fds[0].revents != 0 || cdrecord.hasPendingLine()) &&
            !drainRecordingLines(cdrecord, cdrecordLines))
            return;
    }
}

void Recorder::run_cdrecord2(const BurnOptions &options, const BurnSource &source,
                             std::unique_ptr<Process> image) {
    writerStartTime = time(nullptr);
    writer.fifo = 100;
    writer.percentDone = 0;
    writer.state = WriterStatus::kWriting;
    logger().logVerbose("Server::run_cdrecord2");

    // Must come before addTrackArgs, which takes the first track without a check.
    if (source.tracks.empty()) throw new Exception("empty session");
    Cdrecord cdrecord(config, writerIndex, &medium);
    addRecordingArgs(cdrecord, options, true);
    bool onTheFly = addTrackArgs(cdrecord, options, source);

    // Its destruction ends it if it still runs: after a failure, and after
    // a success in which it has not yet exited.
    std::unique_ptr<Process> mkisofs;
    // The pipe has to be in place before cdrecord starts, as that is when it gets its standard
    // input.
    if (onTheFly) mkisofs = startImageInto(cdrecord, options, source, std::move(image));

    cdrecord.logCommand();
    setOutputLog(cdrecord);
    cdrecord.start(nullptr, false);
    followRecording(cdrecord, mkisofs.get());
    finishRecording(cdrecord);
}

void Recorder::run_cdrecordBlank(const BurnOptions &options, const char *mode) {
    writer.fifo = 100;
    writer.percentDone = 0;
    writer.state = WriterStatus::kBlanking;
    logger().logVerbose("Server::run_cdrecordBlank");

    Cdrecord cdrecord(config, writerIndex, &medium);
    cdrecord.addArg("blank=%s", mode);
    int grace;
    if (gracetimeChanged(config, grace)) cdrecord.addArg("gracetime=%d", grace);
    cdrecord.addArg("speed=%d", options.speed);
    cdrecord.addArg("-v");
    cdrecord.logCommand();
    setOutputLog(cdrecord);
    cdrecord.start(nullptr, false);
    time_t started = time(nullptr);

    for (;;) {
        const char *line;
        try {
            // Waits one second at most, so the loop comes round for a new estimate even while no
            // line arrives.
            line = cdrecord.readLine(1);
        } catch (Exception *e) {
            // Only the timeout is expected here; anything else goes on to the caller, still
            // undeleted. The unique_ptr frees the timeout's exception on each round.
            if (!e->message.equals("timeout")) throw;
            std::unique_ptr<Exception> owned(e);
            // cdrecord says nothing while it blanks: an estimate instead.
            double percent = blankEstimate(mode, medium, (long)(time(nullptr) - started));
            sendLine(sink, "HINT", "%s %f", "percentDone", percent);
            writer.percentDone = (int)percent;
            continue;
        }
        if (line == nullptr) break;
        sendLine(sink, "CDRECORD", "%s", line);
    }
    if (cdrecord.getResult() != 0) failRecording(cdrecord);
    // Sent only after the exit status was good, so a failed blanking never shows 100.
    sendLine(sink, "HINT", "%s %f", "percentDone", 100.0);
    writer.percentDone = 100;
}

void Recorder::run_cdrecordCopy(const BurnOptions &options, int readerIndex) {
    writerStartTime = time(nullptr);
    writer.fifo = 100;
    writer.percentDone = 0;
    writer.state = WriterStatus::kWriting;
    logger().logVerbose("Server::run_cdrecordCopy");

    Cdrecord cdrecord(config, writerIndex, &medium);
    addRecordingArgs(cdrecord, options, false);
    // Takes the size from the ISO 9660 file system on the master instead of from the device, which
    // limits this copy to data discs. It applies to the track that follows, so it must stand
    // before the device.
    cdrecord.addArg("-isosize");
    cdrecord.addArgText(readerRawDevice(config, readerIndex));
    cdrecord.logCommand();
    setOutputLog(cdrecord);
    cdrecord.start(nullptr, false);
    while (const char *line = cdrecord.readLine(0)) handleRecordingLine(cdrecord, line);
    finishRecording(cdrecord);
}

void Recorder::run_cdrdaoCopy(const BurnOptions &options, int readerIndex) {
    writerStartTime = time(nullptr);
    writer.fifo = 100;
    writer.percentDone = 0;
    writer.state = WriterStatus::kWriting;
    logger().logVerbose("Server::run_cdrdaoCopy");

    Cdrdao cdrdao(config, &medium);
    cdrdao.addArg("copy");
    // Leaves out the pause cdrdao otherwise makes before it writes.
    cdrdao.addArg("-n");
    cdrdao.addArg("--on-the-fly");
    addWords(cdrdao, config.settings().cdrdaoArgs);
    if (options.laserOff || !config.settings().laser) cdrdao.addArg("--simulate");
    cdrdao.addArg("--speed");
    cdrdao.addArg("%d", options.speed);
    cdrdao.addArg("-v");
    cdrdao.addArg("2");
    cdrdao.addArg("--source-device");
    cdrdao.addArgText(readerDevice(config, readerIndex));
    cdrdao.addArg("--device");
    cdrdao.addArgText(writerDevice(config, writerIndex));
    cdrdao.logCommand();
    setOutputLog(cdrdao);
    cdrdao.start(nullptr, false);
    std::string lastError;
    while (const char *line = cdrdao.readLine(0)) {
        sendLine(sink, "CDRECORD", "%s", line);
        // A later error replaces an earlier one; the 7 skips the "ERROR: " prefix.
        if (strncmp(line, "ERROR: ", 7) == 0) lastError = line + 7;
        if (cdrdao.lineKind() != Cdrdao::kProgress) continue;
        int written = cdrdao.writtenMB(), total = cdrdao.totalMB();
        // 350 of 700 MB give 50 percent; a total of 0 counts as done and avoids a division by
        // zero.
        writer.percentDone = total == 0 ? 100 : (int)((long long)written * 100 / total);
        writer.fifo = cdrdao.bufferFill();
        sendLine(sink, "HINT", "Track 01: %d of %d", written, total);
    }
    // A copy that cdrdao gave up on (a writer without a blank disc, a read
    // error on the master) ends its output like one that worked: only the
    // exit status tells them apart, and an unchecked one reported a failed
    // copy as a success.
    int result = cdrdao.getResult();
    if (result == 0) return;
    // cdrdao's own words come first, even if a signal ended it. Without them a result above 1000
    // carries the signal, 1009 being signal 9, and a smaller one is the exit status.
    if (!lastError.empty()) throw new Exception(String::empty + "cdrdao: " + lastError.c_str());
    if (result > 1000) throw new Exception("cdrdao ended by signal %d", result - 1000);
    throw new Exception("cdrdao failed (exit status %d)", result);
}

void Recorder::eject() {
    // No medium record is handed over, so moving the tray leaves what is known about the disc as
    // it was.
    Cdrecord cdrecord(config, writerIndex, nullptr);
    cdrecord.addArg("-eject");
    cdrecord.run();
}

void Recorder::load() {
    Cdrecord cdrecord(config, writerIndex, nullptr);
    cdrecord.addArg("-load");
    cdrecord.run();
}

void ejectReaderTray(Config &config, int readerIndex) {
    // A plain Process, since Cdrecord is made for a writer's index and this is a reader.
    Process cdrecord(config.getActiveText("cdrecordPath"));
    cdrecord.addArg("dev=%s", readerDevice(config, readerIndex));
    cdrecord.addArg("-eject");
    cdrecord.run();
}
