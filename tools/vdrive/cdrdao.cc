// The cdrdao stand-in: copies the disc in an emulated reader onto the blank
// disc in an emulated writer, track by track, data and audio, printing what
// cdrdao prints while it copies on the fly.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "state.h"
#include "vdrive.h"

namespace vdrive {

namespace {

// Copies a disc between two emulated drives by copying the files that stand for its tracks, and
// prints a recorder's messages along the way. cdrdaoMain parses the command line and hands a copy
// to copy(), which checks both drives, moves the tracks one at a time through copyTrack and has
// recordCopy update the writer's record last. The state directory is locked just for short reads
// and updates, while a separate busy lock on the writer spans the whole copy. Failures print their
// message first and then throw Failed, which carries nothing and becomes exit status 1.
struct Failed {};

// Declared apart from its definition because GCC does not take an attribute after the parameter
// list of a definition. It lets the compiler check the arguments against the format.
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Leaves by exception, so objects such as locks are released on the way out, but a plain int
// descriptor is not: callers close theirs before calling.
[[noreturn]] void fatal(const char *fmt, ...) {
    std::fputs("ERROR: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    throw Failed{};
}

// cdrdao 1.2.4 names itself first on every run but those that fail on
// their command line, which print the error first.
void banner() {
    say("Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>\n");
}

// After the banner, for a missing or unknown command.
void usage() {
    std::fputs(
        "\n"
        "Usage: cdrdao <command> [options] [toc-file]\n"
        "command:\n"
        "  show-toc   - prints out toc and exits\n"
        "  toc-info   - prints out short toc-file summary\n"
        "  toc-size   - prints total number of blocks for toc\n"
        "  read-toc   - create toc file from audio CD\n"
        "  read-cd    - create toc and rip audio data from CD\n"
        "  read-cddb  - contact CDDB server and add data as CD-TEXT to toc-file\n"
        "  show-data  - prints out audio data and exits\n"
        "  read-test  - reads all audio files and exits\n"
        "  disk-info  - shows information about inserted medium\n"
        "  discid     - prints out CDDB information\n"
        "  msinfo     - shows multi session info, output is suited for scripts\n"
        "  drive-info - shows drive information\n"
        "  unlock     - unlock drive after failed writing\n"
        "  blank      - blank a CD-RW\n"
        "  scanbus    - scan for devices\n"
        "  simulate   - shortcut for 'write --simulate'\n"
        "  write      - writes CD\n"
        "  copy       - copies CD\n"
        "\n"
        "\n"
        " Try 'cdrdao <command> -h' to get a list of available options\n"
        "\n",
        stderr);
}

// After the banner, for a bad option of copy.
void copyUsage() {
    std::fputs(
        "\n"
        "Usage: cdrdao copy [options]\n"
        "options:\n"
        "  --device [proto:]{<x,y,z>|device} - sets SCSI device of CD-writer\n"
        "  --source-device {<x,y,z>|device} - sets SCSI device of CD-ROM reader\n"
        "  --driver <id>           - force usage of specified driver\n"
        "  --source-driver <id>    - force usage of specified driver for source device\n"
        "  --simulate              - just perform a copy simulation\n"
        "  --speed <writing-speed> - selects writing speed\n"
        "  --rspeed <read-speed>   - selects reading speed\n"
        "  --multi                 - session will not be closed\n"
        "  --buffer-under-run-protection #\n"
        "                          - 0: disable buffer under run protection\n"
        "                            1: enable buffer under run protection (default)\n"
        "  --write-speed-control # - 0: disable writing speed control by the drive\n"
        "                            1: enable writing speed control (default)\n"
        "  --overburn              - allow one to overburn a medium\n"
        "  --full-burn             - force burning to the outer disk edge\n"
        "                            with '--driver generic-mmc-raw'\n"
        "  --capacity <minutes>    - sets disk capacity for '--full-burn'\n"
        "                            you must specify this when using blanks bigger\n"
        "                            than 80 min. (90,99,etc.)\n"
        "                            because they seems like 80 min. blanks\n"
        "  --eject                 - ejects cd after writing or simulation\n"
        "  --swap                  - swap byte order of audio files\n"
        "  --on-the-fly            - perform on-the-fly copy, no image file is created\n"
        "  --datafile <filename>   - name of temporary data file\n"
        "  --buffers #             - sets fifo buffer size (min. 10)\n"
        "  --session #             - select session\n"
        "  --fast-toc              - do not extract pre-gaps and index marks\n"
        "  --read-subchan <mode>   - defines sub-channel reading mode\n"
        "                            <mode> = rw | rw_raw\n"
        "  --keepimage             - the image will not be deleted after copy\n"
        "  --tao-source            - indicate that source CD was written in TAO mode\n"
        "  --tao-source-adjust #   - # of link blocks for TAO source CDs (def. 2)\n"
        "  --paranoia-mode #       - DAE paranoia mode (0..3)\n"
        "  --reload                - reload the disk if necessary for writing\n"
        "  --force                 - force execution of operation\n"
        "  --with-cddb             - retrieve CDDB CD-TEXT data while copying\n"
        "  --cddb-servers <list>   - sets space separated list of CDDB servers\n"
        "  --cddb-timeout #        - timeout in seconds for CDDB server communication\n"
        "  --cddb-directory <path> - path to local CDDB directory where fetched\n"
        "                            CDDB records will be stored\n"
        "  -v #                    - sets verbose level\n"
        "  -n                      - no pause before writing\n"
        "\n",
        stderr);
}

// A device cdrdao cannot open: the writer's (--device) is opened first.
[[noreturn]] void cannotSetup(const std::string &device) {
    // Reached for either drive, and for read-toc too; the text printed is the device as the user
    // gave it.
    say("ERROR: Unable to open SCSI device %s: No such file or directory.\n", device.c_str());
    say("ERROR: Please use option '--device {[proto:]bus,id,lun}|device', e.g. --device 0,6,0, "
        "--device ATA:0,0,0 or --device /dev/cdrom\n");
    fatal("Cannot setup device %s.", device.c_str());
}

// A speed of 0 means none was given; copy then prints 8 in its place.
struct Options {
    std::string command, tocFile;
    bool onTheFly = false, noPause = false, simulate = false, eject = false;
    int speed = 0;
    std::string device, sourceDevice, driver, sourceDriver;
};

// Accepts 0 to 100000 and leaves out untouched otherwise. An overflowing number is caught by the
// upper bound, because strtol returns the largest long for it. The empty string needs its own
// test, since strtol stops at its terminating zero just as after a good number.
bool number(const std::string &s, int &out) {
    char *end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || v < 0 || v > 100000) return false;
    out = static_cast<int>(v);
    return true;
}

// Either returns complete options or throws Failed with the message already printed. The place of
// the banner depends on the outcome: before the usage text when there is no command, after the
// error line for a bad command or option, and at the very end when the line is good.
Options parse(int argc, char **argv) {
    if (argc < 2) {
        banner();
        usage();
        throw Failed{};
    }
    std::string command = argv[1];
    Options o;
    o.command = command;
    if (command != "copy" && command != "read-toc" && command != "show-toc") {
        say("ERROR: Illegal command: %s\n", command.c_str());
        banner();
        usage();
        throw Failed{};
    }
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the current option. It captures i by reference and advances it,
        // so the loop does not read the value as an option of its own. It must be called once per
        // option, and throws when the option is the last argument.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                say("ERROR: Missing argument after: %s\n", a.c_str());
                banner();
                copyUsage();
                throw Failed{};
            }
            return argv[++i];
        };
        int n = 0;
        if (a == "--on-the-fly") {
            o.onTheFly = true;
        } else if (a == "-n") {
            o.noPause = true;
        } else if (a == "--simulate") {
            o.simulate = true;
        } else if (a == "--eject") {
            o.eject = true;
        } else if (a == "--device") {
            o.device = value();
        } else if (a == "--source-device") {
            o.sourceDevice = value();
        } else if (a == "--driver") {
            o.driver = value();
        } else if (a == "--source-driver") {
            o.sourceDriver = value();
        } else if (a == "--speed" || a == "-v" || a == "--buffers") {
            std::string v = value();
            // The three options share the check, so a bad -v or --buffers fails just like a bad
            // --speed, though their numbers are not kept.
            if (!number(v, n)) {
                say("ERROR: Illegal argument for %s: %s\n", a.c_str(), v.c_str());
                banner();
                throw Failed{};
            }
            if (a == "--speed") o.speed = n;
        } else if (a[0] != '-' && command != "copy" && o.tocFile.empty()) {
            // The first bare word of read-toc or show-toc. A second one falls through to the
            // illegal option branch, as does a bare word after copy.
            o.tocFile = a;
        } else {
            say("ERROR: Illegal option: %s\n", a.c_str());
            banner();
            copyUsage();
            throw Failed{};
        }
    }
    banner();
    return o;
}

// Minutes, seconds and blocks, at 75 blocks a second and so 4500 a minute, followed by the plain
// count. 4650 blocks print as 01:02:00(  4650).
std::string msf(int64_t blocks) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld(%6lld)",
                  static_cast<long long>(blocks / 4500), static_cast<long long>(blocks / 75 % 60),
                  static_cast<long long>(blocks % 75), static_cast<long long>(blocks));
    return buf;
}

// Needs at least one track, as back() on an empty list is undefined; copy calls it after
// checkCopyDrives has made sure of that.
void printToc(const Drive &d) {
    say("Track   Mode    Flags  Start                Length\n");
    say("------------------------------------------------------------\n");
    for (size_t i = 0; i < d.tracks.size(); ++i) {
        const Track &t = d.tracks[i];
        say("%2zu      %-5s   %d      %s     %s\n", i + 1, t.audio ? "AUDIO" : "DATA",
            t.audio ? 0 : 4, msf(t.start).c_str(), msf(t.size).c_str());
    }
    const Track &last = d.tracks.back();
    // The lead-out row has no track of its own: it borrows the mode and flags of the last track
    // and starts where the data ends.
    say("Leadout %-5s   %d      %s\n", last.audio ? "AUDIO" : "DATA", last.audio ? 0 : 4,
        msf(d.dataEnd()).c_str());
    say("\n");
}

Address deviceOf(const StateDir &dir, const std::string &text) {
    auto a = resolveDevice(dir, text);
    // Refuses both a text that resolves to no address and an address at which the state directory
    // has no drive, so callers can use the result without a further check.
    if (!a || !dir.find(*a)) cannotSetup(text);
    return *a;
}

void identify(const Drive &d) {
    // Each field is padded and cut to a fixed width (8, 16 and 4 characters), so a long product
    // name cannot shift the columns.
    say("%s: %-8.8s %-16.16s Rev: %-4.4s\n", d.addr.text().c_str(), d.vendor.c_str(),
        d.product.c_str(), d.revision.c_str());
}

// Rounds down: 1048575 bytes count as 0 MB.
int64_t mb(int64_t bytes) {
    return bytes / (1024 * 1024);
}

// The copy's progress lines, and its pace: the writer's speed in blocks a
// second (0: as fast as the files go).
class CopyProgress {
  public:
    CopyProgress(int64_t totalBytes, double rate) : total_(totalBytes), rate_(rate) {}

    // bytes more copied, in blocks of blockSize.
    void advance(int64_t bytes, int blockSize) {
        doneBytes_ += bytes;
        // Blocks, not bytes, set the pace, so a data block and an audio block take the same time
        // despite their different sizes. The division loses nothing as long as callers pass whole
        // blocks, as copyTrack does.
        pacedBlocks_ += bytes / blockSize;
        // Sleeps until a moment reckoned from the start, not for a fixed time per call, so time
        // spent reading and writing is absorbed and errors do not add up. At 75 blocks a second,
        // the call that reaches block 750 returns no sooner than 10 seconds after t0_.
        if (rate_ > 0)
            std::this_thread::sleep_until(
                t0_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(pacedBlocks_ / rate_)));
        report(false);
    }
    // A line when the megabytes have changed, or always (force).
    void report(bool force) {
        int64_t now = mb(doneBytes_);
        // Many chunks end within the same megabyte; without this test each would repeat the line.
        if (now == reported_ && !force) return;
        reported_ = now;
        // The carriage return lets the next report overwrite this one; copy prints the newline
        // once the last is out.
        say("Wrote %lld of %lld MB (Buffer %3d%%).\r", static_cast<long long>(now),
            static_cast<long long>(mb(total_)), 100);
    }

  private:
    int64_t total_;
    double rate_;
    // The clock starts at construction, so create the object right before the first track. Any
    // earlier delay would count as time already used, and the first blocks would run unpaced.
    std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
    int64_t doneBytes_ = 0, pacedBlocks_ = 0;
    // No real count is negative, so the first report prints even at 0 MB.
    int64_t reported_ = -1;
};

// The drives of a copy: a loaded source with tracks, and a writer holding
// a CD.
void checkCopyDrives(const Options &o, const Drive &source, const Drive &writer) {
    // The order decides which message a user sees when several things are wrong: a drive that
    // cannot write comes first, then the source, then the writer's disc.
    if (!writer.isWriter()) fatal("Device '%s' is not a CD recorder.", o.device.c_str());
    // The test for tracks also protects what follows: printToc reads the last track without
    // looking whether there is one.
    if (source.trayOpen || !source.hasMedium() || source.tracks.empty())
        fatal("Unit not ready, giving up.");
    if (writer.trayOpen || !writer.hasMedium()) fatal("Unit not ready, giving up.");
    if (writer.growisofsMedium()) fatal("Inserted disk is not a CD.");
}

// Where a copy goes: the writer's address and its disc's image file.
struct CopyTarget {
    Address to;
    std::string image;
};

// Track number (from 1) of the source copied onto the writer: a data
// track into the writer's image at the same place, an audio track into
// its own file; nothing written when simulating.
void copyTrack(const StateDir &dir, const Options &o, const Drive &source, const Address &from,
               const CopyTarget &target, int number, std::vector<char> &buf,
               CopyProgress &progress) {
    // Descriptors here are plain ints, so each failure below closes what is open before fatal
    // throws.
    const Track &t = source.tracks[static_cast<size_t>(number - 1)];
    int blockSize = t.audio ? kAudioBlockSize : kDataBlockSize;
    say("Writing track %02d (mode %s)...\n", number, t.audio ? "AUDIO/AUDIO" : "MODE1/MODE1");
    // Data tracks are all read from the one master image, at the offset set below, while each
    // audio track has a file to itself.
    std::string inPath = t.audio ? dir.audioPath(from, number) : source.master;
    int in = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fatal("Cannot read track %d of the source: %s", number, std::strerror(errno));
    int out = -1;
    if (!o.simulate) {
        std::string outPath = t.audio ? dir.audioPath(target.to, number) : target.image;
        // Truncation is for audio files alone, where a longer old file would leave a tail. The
        // image is shared by the data tracks, so truncating it would wipe those copied before this
        // one.
        out = open(outPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (t.audio ? O_TRUNC : 0), 0666);
        if (out < 0) {
            close(in);
            fatal("Cannot open '%s': %s", outPath.c_str(), std::strerror(errno));
        }
    }
    // An audio file begins with its track. A data track lies in the image at its start block, so
    // one starting at block 1000 begins 1000 data blocks in, on both sides.
    int64_t inBase = t.audio ? 0 : t.start * kDataBlockSize;
    int64_t outBase = inBase;
    int64_t bytes = t.size * blockSize;
    for (int64_t at = 0; at < bytes;) {
        // Rounds the buffer down to whole blocks of this track's size, then limits the last chunk
        // to what is left. The buffer must hold at least one block; otherwise want would be 0 and
        // the loop would never end.
        size_t want = static_cast<size_t>(std::min<int64_t>(
            static_cast<int64_t>(buf.size()) / blockSize * blockSize, bytes - at));
        // Reading at the end of the file returns 0, which is no error: the fill below then makes
        // the whole chunk zeros. It also clears what the previous chunk left in the buffer, and
        // the track keeps its full length.
        ssize_t got = pread(in, buf.data(), want, inBase + at);
        if (got < 0) {
            close(in);
            if (out >= 0) close(out);
            fatal("Read error on the source at byte %lld.", static_cast<long long>(at));
        }
        // A master image may end before its last block does.
        std::fill(buf.begin() + got, buf.begin() + static_cast<ptrdiff_t>(want), 0);
        // A short write counts as a failure, too. In a simulation out stays -1, so the source is
        // still read and paced but nothing is written.
        if (out >= 0 && pwrite(out, buf.data(), want, outBase + at) != static_cast<ssize_t>(want)) {
            close(in);
            close(out);
            fatal("Write error on the recorder: %s", std::strerror(errno));
        }
        at += static_cast<int64_t>(want);
        // Called in a simulation as well, which therefore takes as long and reports the same
        // megabytes as a real copy.
        progress.advance(static_cast<int64_t>(want), blockSize);
    }
    close(in);
    if (out >= 0) close(out);
}

// The writer's disc after the copy: the source's tracks in one closed
// session, and the injected faults applied.
void recordCopy(const StateDir &dir, const Options &o, const Address &to, const Drive &source) {
    // Held from the read to the save, so that no other holder of this lock can change the record
    // in between.
    auto lock = dir.lock();
    // Reads the record afresh instead of reusing copy's snapshot, which dates from before the
    // tracks were copied; saving that one would undo any change made to the drive meanwhile.
    Drive n = dir.get(to);
    n.tracks = source.tracks;
    for (Track &t : n.tracks) t.session = 1;
    n.closed = true;
    // The fault strikes once: the flag is cleared in the record saved below, so the next copy is
    // not damaged by it. It has to come after the tracks are set, as it damages the first of them.
    if (n.faultCorrupt) {
        const Track &first = n.tracks.front();
        corruptTrack(dir, n, first, 1);
        n.faultCorrupt = false;
    }
    if (o.eject) n.setTray(true);
    dir.save(n);
}

// Runs the checks in the order their output is expected: addresses and the busy lock before
// anything about the drives is printed, the state of the drives after both are identified, and the
// blank and capacity tests after the table of contents. Nothing is written until they have passed.
int copy(const StateDir &dir, const Options &o) {
    Address to = deviceOf(dir, o.device);
    Address from = deviceOf(dir, o.sourceDevice);
    if (from == to) fatal("Source and destination device are the same.");
    // Lives until this function returns, so it covers the copying as well as the final update of
    // the record. The source gets no such lock.
    FileLock busy(dir.busyPath(to), false);
    if (!busy.held()) fatal("Device '%s' is busy.", o.device.c_str());

    // The lock ends with the lambda, leaving a private copy of the drive's record. The state
    // directory is thus not kept locked during the copy, which may take minutes at an emulated
    // speed.
    Drive source = [&] {
        auto lock = dir.lock();
        return dir.get(from);
    }();
    Drive writer = [&] {
        auto lock = dir.lock();
        return dir.get(to);
    }();
    say("\n");
    identify(source);
    say("Using driver: Generic SCSI-3/MMC (raw writing) - Version 2.0 (options 0x0000)\n\n");
    identify(writer);
    say("Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)\n\n");
    checkCopyDrives(o, source, writer);

    printToc(source);
    if (!writer.blank()) fatal("Medium in recorder is not empty.");
    // Both are counted in blocks; a source that fills the disc exactly is allowed.
    if (source.dataEnd() > writer.capacity) fatal("Length of toc exceeds capacity of CD-R.");

    // Summed track by track because the block size depends on the kind of track.
    int64_t total = 0;
    for (const Track &t : source.tracks)
        total += t.size * (t.audio ? kAudioBlockSize : kDataBlockSize);
    // The speed from the command line appears in this message alone; the pace comes from the
    // writer's own speed below.
    say("Starting on-the-fly copy at speed %d in %s mode...\n", o.speed > 0 ? o.speed : 8,
        o.simulate ? "simulation" : "write");
    say("\n");

    const CopyTarget target{to, dir.imagePath(writer)};
    // Single speed is 75 blocks a second, so a writer at speed 8 gets 600. A speed of 0 turns the
    // pacing off.
    CopyProgress progress(total, 75.0 * writer.speed);
    // One buffer serves every track; copyTrack uses as much of it as makes whole blocks.
    std::vector<char> buf(512 * kAudioBlockSize);
    for (size_t i = 0; i < source.tracks.size(); ++i)
        copyTrack(dir, o, source, from, target, static_cast<int>(i) + 1, buf, progress);
    // Forced, so that a closing line appears even when the last chunk did not complete another
    // megabyte.
    progress.report(true);
    say("\n");
    // Comes after the last track on purpose: a copy that fails midway throws before this, and the
    // writer's record stays as it was, even if some track data has already been written.
    if (!o.simulate) recordCopy(dir, o, to, source);
    say("Flushing cache...\n");
    say("Writing finished successfully.\n");
    say("On-the-fly copy finished successfully.\n");
    return 0;
}

}  // namespace

int cdrdaoMain(int argc, char **argv) {
    // A set-uid copy needs no privilege here; running as the caller keeps
    // the files in the state directory owned by whoever owns the drives.
    if (geteuid() != getuid()) {
        // The group goes first, since a process that has given up root may no longer be allowed to
        // change it. Both results are checked, and a failure ends the run before any file is
        // opened.
        if (setgid(getgid()) != 0 || setuid(getuid()) != 0) {
            say("ERROR: Cannot drop privileges: %s\n", std::strerror(errno));
            return 1;
        }
    }
    // Unbuffered, so the pieces of an error message written to stderr appear at once and in step
    // with other output.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    try {
        Options o = parse(argc, argv);
        if (o.command == "show-toc") {
            // Opened just to report a missing or unreadable file as a failure with status 1. A
            // readable one gets status 2, which sets "not emulated" apart from an error.
            FILE *toc = std::fopen(o.tocFile.c_str(), "r");
            if (toc == nullptr)
                fatal("Cannot open toc file '%s' for reading: %s", o.tocFile.c_str(),
                      std::strerror(errno));
            std::fclose(toc);
            say("vdrive: cdrdao show-toc of a toc file is not emulated\n");
            return 2;
        }
        // Comes after show-toc, which needs no drives and so works without a state directory.
        StateDir dir = StateDir::fromEnv();
        if (o.command == "read-toc") {
            // Called for its check alone: an unknown device throws here, before the notice below.
            deviceOf(dir, o.device);
            say("vdrive: cdrdao read-toc is not emulated\n");
            return 2;
        }
        if (!o.onTheFly) fatal("This copy needs --on-the-fly: it keeps no image file.");
        return copy(dir, o);
    } catch (const Failed &) {
        // Whoever threw Failed has already printed the reason. An Error, in contrast, brings its
        // text along, and it is printed below.
        return 1;
    } catch (const Error &e) {
        say("ERROR: %s\n", e.what());
        return 1;
    }
}

}  // namespace vdrive
