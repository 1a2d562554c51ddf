// The DVD+RW tools: growisofs's and dvd+rw-format's command lines, the
// meaning of their output lines, and their runs on a writer.
#include "burn/dvd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/exception.h"
#include "base/log.h"
#include "base/process.h"
#include "base/queue.h"
#include "burn/devices.h"
#include "burn/medium.h"
#include "burn/options.h"
#include "burn/recorder.h"
#include "burn/sink.h"
#include "config/config.h"

namespace {

bool startsWith(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// stat follows links, so a link to a directory counts. A path that cannot be examined is no
// directory, and the callers then treat a track as a ready image file.
bool isDirectory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool modelWritesBD(const char *model) {
    if (model == nullptr) return false;
    for (const char *mark : {"BD-RE", "BD-RW", "BDR-"})
        if (strstr(model, mark) != nullptr) return true;
    return false;
}

// The tool is taken from the directory of the format tool: "/usr/bin/dvd+rw-format" gives
// "/usr/bin/dvd+rw-mediainfo". A path without a slash, or null, gives the bare name.
std::string mediainfoPath(const char *formatPath) {
    std::string path = formatPath ? formatPath : "";
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "dvd+rw-mediainfo"
                                      : path.substr(0, slash + 1) + "dvd+rw-mediainfo";
}

// Fed one output line at a time; a line sets the fields of the first pattern it matches, and one
// that matches none changes nothing. Facts gather over the whole output, so blocks() is meaningful
// only after the last line.
void MediaInfo::line(const char *text) {
    unsigned p;
    char word[64];
    long long n;
    // One conversion is enough here, since the profile number may stand without a name. Only the
    // second scan's result of 2 proves that word was filled; otherwise the name becomes empty.
    if (sscanf(text, " Mounted Media: %xh, %63[^\n]", &p, word) >= 1) {
        profile = (int)p;
        name = sscanf(text, " Mounted Media: %xh, %63[^\n]", &p, word) == 2 ? word : "";
        // A trailing blank is no part of the name.
        while (!name.empty() && name.back() == ' ') name.pop_back();
    } else if (startsWith(text, ":-( non-DVD media mounted")) {
        nonDVD = true;
        profile = -1;
    } else if (startsWith(text, ":-( no media mounted")) {
        noMedia = true;
        profile = -1;
    } else if (sscanf(text, " Disc status: %63s", word) == 1) {
        discStatus = word;
    } else if (sscanf(text, " Track Start Address: %lld*2KB", &n) == 1 && n >= 0) {
        // A new track drops the free blocks of the one before, so that blocks() cannot add one
        // track's start to another's free space. The last track listed is therefore the one that
        // counts.
        trackStart = n;
        freeBlocks = -1;
    } else if (sscanf(text, " Free Blocks: %lld*2KB", &n) == 1 && n >= 0) {
        freeBlocks = n;
    } else if (sscanf(text, "READ CAPACITY: %lld*2048=", &n) == 1 && n >= 0) {
        readCapacity = n;
    }
}

// The disc's size is the larger of the last track's end and the reported capacity: a start of 1000
// with 2000 free blocks and a capacity of 500 gives 3000. Returns 0 when the size is unknown or
// implausible, which discBlocks() takes as a cue for its default.
long long MediaInfo::blocks() const {
    long long free = trackStart >= 0 && freeBlocks >= 0 ? trackStart + freeBlocks : 0;
    long long all = std::max(free, readCapacity);
    // No disc holds more than a block count the medium record can keep.
    return all > 0 && all <= INT_MAX / 2 ? all : 0;
}

// Both figures are cut to units of 1024 before the multiplication, which keeps the product within
// range: 2048000 of 4096000 becomes 2000 * 100 / 4000 = 50. A total below 1024 would divide by
// zero and gives 0 instead.
long long growisofsPercent(long long done, long long total) {
    long long kTotal = total / 1024;
    if (kTotal <= 0) return 0;
    return done / 1024 * 100 / kTotal;
}

// done and total may have been overwritten even when this returns false, so callers use them only
// after true.
bool scanGrowisofsProgress(const char *line, long long &done, long long &total) {
    // More written than in all, or less than nothing, is no progress: such
    // a line would put the percentage far outside 0..100.
    return sscanf(line, "%lld/%lld", &done, &total) == 2 && total >= 1024 && done >= 0 &&
           done <= total;
}

// A line that begins with ":-[ " is not enough by itself; unless it continues with one of the two
// fixed forms, it must also report a failed command with its SK value.
bool isGrowisofsSenseLine(const char *line) {
    if (startsWith(line, ":-[ SENSE KEY=") || startsWith(line, ":-[ LBA=")) return true;
    return startsWith(line, ":-[ ") && strstr(line, " failed with SK=") != nullptr;
}

bool growisofsCannotOpen(const char *line, const char *rawDevice) {
    if (startsWith(line, ":-( unable to open64(")) return true;
    // growisofs 7.1 takes "-Z DEV=FILE" whole for the device when DEV cannot
    // be opened: `:-( "DEV=FILE": unexpected errno:No such file or directory`.
    std::string quoted = std::string(":-( \"") + rawDevice + "=";
    return startsWith(line, quoted.c_str()) && strstr(line, "\": unexpected errno") != nullptr;
}

// From "Executing 'genisoimage -C 16,45056 ..." this reads start 16 and next 45056. The pair is
// found only when -C directly follows the program's name; a run without it returns false, and the
// caller leaves its figures alone.
bool scanGrowisofsOffsets(const char *line, int &start, int &next) {
    const char *prefix = "Executing '";
    if (!startsWith(line, prefix)) return false;
    // growisofs names mkisofs as it runs it: "mkisofs", "genisoimage" or a path.
    const char *p = line + strlen(prefix);
    while (*p && *p != ' ' && *p != '\'') p++;
    return sscanf(p, " -C %d,%d", &start, &next) == 2;
}

bool scanFormatProgress(const char *line, double &percent) {
    // "nan", "inf" and figures beyond 0..100 read as numbers too; none is a
    // percentage the writer's record can take.
    return sscanf(line, "* formatting %lf", &percent) == 1 && percent >= 0 && percent <= 100;
}

// Results that end a run with an exception. The callers log every nonzero result, but one outside
// these values, such as 2, does not make them throw.
bool growisofsResultFails(int result) {
    return result == 1 || (result >= 128 && result <= 255);
}

// Mode "all" overwrites the disc from /dev/zero and ignores blankSource. Any other mode has
// growisofs write a new file system made from the directory blankSource, which has to exist until
// growisofs is done.
void addGrowisofsBlankArgs(Process &growisofs, const char *rawDevice, const char *mode,
                           const char *blankSource, bool dryRun) {
    growisofs.addArg("-Z");
    if (strcmp(mode, "all") == 0) {
        growisofs.addArg("%s=/dev/zero", rawDevice);
    } else {
        growisofs.addArgText(rawDevice);
        growisofs.addArgText(blankSource);
    }
    growisofs.addArg("-use-the-force-luke");
    if (dryRun) growisofs.addArg("-dry-run");
}

void addGrowisofsWriteArgs(Process &growisofs, const BurnOptions &options, const char *rawDevice,
                           const std::string &firstTrack, bool isData, bool forceInitialSession,
                           bool dryRun) {
    // A BD-R is never started anew: blanking and formatting mean nothing to it.
    bool restart = options.medium != kMediumBDR && (options.blankTOC || options.format);
    // Only a directory can be appended with -M, and only when neither the options nor the caller
    // ask for a new start. An image file always goes with -Z, whatever forceInitialSession says.
    bool append = !restart && !forceInitialSession && isData;
    growisofs.addArg(append ? "-M" : "-Z");
    // For a directory the device stands alone, because the mkisofs arguments that name the content
    // are added by the caller afterwards. An image is named together with the device, as in
    // "/dev/sr0=/tmp/a.img".
    if (isData)
        growisofs.addArgText(rawDevice);
    else
        growisofs.addArg("%s=%s", rawDevice, firstTrack.c_str());
    if (options.medium == kMediumBDR) {
        // A BD-R takes sessions as it is: growisofs would first format
        // spare areas onto a blank one, which only slows the write down.
        growisofs.addArg("-use-the-force-luke=spare:none");
        // Closed, a write-once disc takes no further session.
        if (options.closeCD) growisofs.addArg("-dvd-compat");
    } else if (options.blankTOC) {
        growisofs.addArg("-use-the-force-luke");
    }
    // For an image file the joined path is no directory, so the option is given only for a
    // directory track that really holds VIDEO_TS.
    if (options.dvdVideo && isDirectory(firstTrack + "/VIDEO_TS")) growisofs.addArg("-dvd-video");
    if (dryRun) growisofs.addArg("-dry-run");
}

GrowisofsOutput::GrowisofsOutput(WriterStatus &writer, MediumState &medium, LineSink &sink,
                                 const char *rawDevice)
    : writer(writer), medium(medium), sink(sink), rawDevice(rawDevice) {}

// Handles one line of a write run: passes it to the client, throws on a fatal one, and otherwise
// updates the writer and medium records. medium.blocksTotal must be set before the first call,
// since the block figures are derived from it.
void GrowisofsOutput::line(const char *text) {
    // Sent before any test, so the client also sees the line that makes this method throw.
    sendLine(sink, "MKISOFS", "%s", text);
    if (growisofsCannotOpen(text, rawDevice.c_str()))
        throw new Exception("unable to open %s", rawDevice.c_str());
    if (isGrowisofsSenseLine(text)) throw new Exception("%s", text);

    int start, next;
    if (scanGrowisofsOffsets(text, start, next)) {
        // What lies beyond the next writable address is left for this session: with 2000000 blocks
        // in total and next at 45056, 1954944 remain. The log line divides by 512 because 512
        // blocks of 2 KB make one MB, here 88.
        medium.blocksCurrent = medium.blocksTotal - next;
        // Negative means that no percentage has been seen yet; the first one after this line
        // becomes the new base.
        mark = -1.0;
        logger().log(2, String::empty + next / 512 + " MB already in use");
    }
    long long done, total;
    if (scanGrowisofsProgress(text, done, total)) {
        long long percent = growisofsPercent(done, total);
        sendLine(sink, "HINT", "%s %f", "percentDone", (double)percent);
        writer.percentDone = (int)percent;
        // done counts bytes and the medium record counts blocks of 2048 bytes. The code below does
        // nothing more with such a line, because its first number is followed by a slash.
        medium.blocksRemaining = (int)(medium.blocksTotal - done / 2048);
    }

    char *rest;
    errno = 0;
    // The character at which strtoll stops decides what the line means: a blank follows a block
    // count, a dot belongs to a percentage. rest == text means that the line has no leading
    // number.
    long long n = strtoll(text, &rest, 10);
    // A count of blocks no disc holds is no count: doubling it into KBytes
    // would overflow.
    if (rest == text || errno == ERANGE || n < 0 || n > INT_MAX / 2) return;
    // The final count of 2 KB blocks: 2048 extents give 4096 KBytes, logged as 4 MB. The text
    // after the number starts with a blank, so the next test holds too and the client also gets
    // "KByte 4096".
    if (startsWith(rest, " extents written")) {
        sink.toClient("HINT", "percentDone 100");
        medium.imageKBytes = (int)(2 * n);
        medium.blocksRemaining = (int)(medium.blocksTotal - n);
        logger().log(2, String::empty + "mkisofs extentsWritten = " + (int)(2 * n / 1024) + " MB");
    }
    if (*rest == ' ') {
        sendLine(sink, "HINT", "KByte %ld", (long)(2 * n));
    } else if (*rest == '.') {
        double p;
        // The whole number is read again, since strtoll stopped at the dot. The range is tested
        // anew because "-0.5" passes the test above as 0.
        if (sscanf(text, "%lf", &p) != 1 || !(p >= 0 && p <= 100)) return;
        if (mark < 0) mark = p;
        // In a later session the tool's figures start at the share already used, so they are
        // stretched from there to 100: with a first figure of 40, a 70 becomes 30 * 100 / 60 = 50.
        // A base of 100 would divide by zero, so the figure is then taken as it is.
        double percent = mark < 100 ? (p - mark) * 100 / (100 - mark) : p;
        // A figure below the session's first one is no step back.
        if (percent < 0) percent = 0;
        sendLine(sink, "HINT", "%s %f", "percentDone", percent);
        writer.percentDone = (int)percent;
    }
}

// Called once the output has ended, so that the client gets the final figures. They are doubled
// from blocks into KBytes, in long long because twice a large int would overflow.
void GrowisofsOutput::finish() {
    char text[128];
    snprintf(text, sizeof text, "capacity %lld %lld %lld", 2LL * medium.blocksTotal,
             2LL * medium.blocksCurrent, 2LL * medium.blocksRemaining);
    sink.toClient("HINT", text);
    logger().log(4, String::empty + "blocks0 = " + medium.blocksTotal + ", blocks1 = " +
                        medium.blocksCurrent + ", blocks2 = " + medium.blocksRemaining);
}

// Clears what the previous run left in the writer's record, so that a client asking before the
// first progress line does not see an old percentage.
void DVDRecorder::startRecord(int state) {
    writer.fifo = 100;
    writer.percentDone = 0;
    writer.state = state;
    writerStartTime = time(nullptr);
}

// Either side can switch the laser off: the options of one job or the server's settings. A job
// cannot turn it on against the settings.
bool DVDRecorder::dryRun(const BurnOptions &options) const {
    return options.laserOff || !config.settings().laser;
}

// For a BD the size found by readMediaInfo() is used, and a fixed one when that is 0. Other media
// get the DVD+RW size whatever the medium record says.
int DVDRecorder::discBlocks(const BurnOptions &options) const {
    if (!isBDMedium(options.medium)) return kDVDplusRWBlocks;
    return medium.discBlocks > 0 ? medium.discBlocks : kBD25Blocks;
}

// Returns the next line, or null at the end of the output, which ends the callers' loops. On an
// exception the tool is terminated first, so that it does not run on without a reader.
const char *DVDRecorder::readToolLine(Process &process, const char *timeoutMessage) {
    try {
        return process.readLine(toolTimeout);
    } catch (Exception *e) {
        // Exceptions are thrown as pointers, so the one caught has to be deleted here; its text is
        // replaced by timeoutMessage whatever the cause was.
        std::unique_ptr<Exception> owned(e);
        process.terminate();
        throw new Exception("%s", timeoutMessage);
    }
}

namespace {

// A new directory of mode 0700 under a parent, removed again when done.
struct EmptyDirectory {
    // Stays empty until make() has succeeded, so the destructor removes only a directory that was
    // really created.
    std::string path;
    void make(const std::string &parent) {
        // mkdtemp replaces the X characters in this buffer, so pattern holds the real name
        // afterwards.
        std::string pattern = parent + "/BSTserver-blank.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw new Exception("cannot make an empty directory in %s: %s", parent.c_str(),
                                strerror(errno));
        path = pattern;
    }
    ~EmptyDirectory() {
        if (!path.empty()) rmdir(path.c_str());
    }
};

}  // namespace

// Blanks the disc by writing over it. Unlike a write run, the output lines here only yield
// progress; apart from a timeout, the exit result decides whether the run failed.
void DVDRecorder::blank(const BurnOptions &options, const char *mode) {
    startRecord(WriterStatus::kBlanking);
    medium.blocksTotal = medium.blocksCurrent = discBlocks(options);
    sendLine(sink, "HINT", "growisofs started");
    logger().log(3, String::empty + "DVDplusRW::run_cdrecordBlank " + mode);

    Process growisofs(config.getActiveText("growisofsPath"));
    // A fixed "/tmp/BSTserver/blank" could be made beforehand by another
    // user, filled with files or pointed at the spool, and its content
    // would be written onto the "blank" disc.
    EmptyDirectory empty;
    // Mode "all" reads /dev/zero and needs no directory. The object lives to the end of the
    // function, past getResult(), so growisofs finds the directory for as long as it runs.
    if (strcmp(mode, "all") != 0) empty.make(blankParent);
    addGrowisofsBlankArgs(growisofs, writerRawDevice(config, writerIndex), mode, empty.path.c_str(),
                          dryRun(options));
    growisofs.logCommand();
    setOutputLog(growisofs);
    growisofs.start(nullptr, false);
    while (const char *line = readToolLine(growisofs, "growisofs timeout")) {
        sendLine(sink, "MKISOFS", "%s", line);
        long long done, total;
        if (scanGrowisofsProgress(line, done, total)) {
            long long percent = growisofsPercent(done, total);
            sendLine(sink, "HINT", "%s %f", "percentDone", (double)percent);
            writer.percentDone = (int)percent;
        }
    }
    int result = growisofs.getResult();
    if (result == 0) return;
    logger().log(1, String::empty + "result of growisofs = " + result);
    if (growisofsResultFails(result)) throw new Exception("growisofs failed");
}

// Returns the first file met in the walk, not the largest, with its path relative to root. An
// error, such as a missing root, ends the walk, and then the default LargeFile is returned.
LargeFile firstLargeFile(const std::string &root, long long limit) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        struct stat st;
        // stat looks through links, so a link to a large file is measured by its target, while
        // directories and devices are passed over.
        if (stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A file of exactly limit bytes counts as too large; the largest that passes has limit -
        // 1.
        if ((long long)st.st_size >= limit)
            return {it->path().lexically_relative(root).string(), (long long)st.st_size};
    }
    return {};
}

// Throws when the image program could not take a file of the first track. A ready image needs no
// such program, and the settings may say that the program copes, so the tree is walked only when
// both tests have passed.
void DVDRecorder::checkLargeFiles(const BurnSource &source) const {
    if (source.tracks.empty() || !isDirectory(source.tracks.front())) return;
    if (config.settings().mkisofsWritesLargeFiles) return;
    LargeFile large = firstLargeFile(source.tracks.front());
    if (large.size < 0) return;
    const char *program = config.getActiveText("mkisofsPath");
    const char *slash = strrchr(program, '/');
    throw new Exception(
        "%s is %lld bytes: %s puts no file larger than %lld bytes into an image; "
        "set mkisofsPath to xorrisofs",
        large.path.c_str(), large.size, slash ? slash + 1 : program, kLargeFileBytes - 1);
}

// Writes one session: a directory as the first track is turned into a file system during the
// write, anything else is written as a ready image. An empty source throws before the writer's
// record is touched.
void DVDRecorder::growisofs(const BurnOptions &options, const BurnSource &source,
                            bool forceInitialSession, bool announce) {
    if (source.tracks.empty()) throw new Exception("empty session");
    const std::string &first = source.tracks.front();
    startRecord(WriterStatus::kWriting);
    medium.blocksTotal = medium.blocksCurrent = discBlocks(options);
    if (announce) sendLine(sink, "HINT", "growisofs started");
    logger().log(3, String::empty + "DVDplusRW::growisofs " + first.c_str());

    bool isData = isDirectory(first);
    const char *raw = writerRawDevice(config, writerIndex);
    Process growisofs(config.getActiveText("growisofsPath"));
    // These arguments must come before the mkisofs ones, since growisofs expects its own device
    // option ahead of what it passes on.
    addGrowisofsWriteArgs(growisofs, options, raw, first, isData, forceInitialSession,
                          dryRun(options));
    if (isData) {
        // growisofs runs genisoimage unless told another program; with
        // xorrisofs a file of 4 GiB or more is written in several extents
        // (ISO level 3), and an earlier session that holds one is read.
        const char *program = config.getActiveText("mkisofsPath");
        // Only the last part of the path is compared, so "/usr/bin/genisoimage" counts as the
        // default and sets no variable.
        const char *slash = strrchr(program, '/');
        if (strcmp(slash ? slash + 1 : program, "genisoimage") != 0)
            growisofs.setEnv("GENISOIMAGE", program);
        if (config.settings().mkisofsWritesLargeFiles) {
            growisofs.addArg("-iso-level");
            growisofs.addArg("3");
        }
        Recorder(config, writerIndex, writer, medium, sink)
            .addMkisofsArgs(growisofs, options, source);
    } else {
        // An image needs no further arguments, so the command is complete and starts here; the
        // data branch leaves the rest to addMkisofsArgs.
        growisofs.logCommand();
        setOutputLog(growisofs);
        growisofs.start(nullptr, false);
    }

    GrowisofsOutput output(writer, medium, sink, raw);
    while (const char *line = readToolLine(growisofs, "growisofs timeout")) output.line(line);
    // Comes before the result is examined, so the client gets the capacity even when the run is
    // then reported as failed. An exception from a line skips it.
    output.finish();
    int result = growisofs.getResult();
    if (result == 0) return;
    logger().log(1, String::empty + "result of growisofs = " + result);
    if (growisofsResultFails(result)) throw new Exception("growisofs failed");
}

// Formats the disc, with -force when asked. The state shown meanwhile is that of writing.
void DVDRecorder::run_DVDplusRW_format(bool force) {
    startRecord(WriterStatus::kWriting);
    sendLine(sink, "HINT", "dvd-format started");
    logger().log(3, "Server::run_DVDplusRW_format");

    Process format(config.getActiveText("DVDplusRW_formatPath"));
    if (force) format.addArg("-force");
    format.addArgText(writerRawDevice(config, writerIndex));
    format.logCommand();
    setOutputLog(format);
    format.start(nullptr, false);
    while (const char *line = readToolLine(format, "run_DVDplusRW_format timeout")) {
        sendLine(sink, "MKISOFS", "%s", line);
        // dvd+rw-format 7.1 exits with 0 even when it cannot open the
        // device: its ":-(" line is the only sign of the failure.
        if (startsWith(line, ":-( ")) logger().log(1, String::empty + "dvd+rw-format: " + line);
        double percent;
        if (scanFormatProgress(line, percent)) {
            sendLine(sink, "HINT", "%s %f", "percentDone", percent);
            // The client gets the fraction, the record whole percents: 42.7 is stored as 42.
            writer.percentDone = (int)percent;
        }
    }
    int result = format.getResult();
    // A nonzero result is only logged; a timeout, by contrast, throws from readToolLine.
    if (result != 0) logger().log(1, String::empty + "result of dvd+rw-format = " + result);
}

// Returns what the tool said and also stores the size and the closed state in the medium record,
// where discBlocks() finds the size for later runs.
MediaInfo DVDRecorder::readMediaInfo() {
    MediaInfo info;
    Process mediainfo(mediainfoPath(config.getActiveText("DVDplusRW_formatPath")).c_str());
    mediainfo.addArgText(writerRawDevice(config, writerIndex));
    mediainfo.logCommand();
    setOutputLog(mediainfo);
    mediainfo.start(nullptr, false);
    while (const char *line = readToolLine(mediainfo, "dvd+rw-mediainfo timeout")) info.line(line);
    int result = mediainfo.getResult();
    // Not an error here: whatever was read up to then is still used.
    if (result != 0) logger().log(3, String::empty + "result of dvd+rw-mediainfo = " + result);
    // The cast loses nothing, because blocks() returns at most half of INT_MAX.
    medium.discBlocks = (int)info.blocks();
    // Only the exact word "complete" marks a closed disc; any other status, or none at all, leaves
    // it open.
    medium.discClosed = info.discStatus == "complete";
    return info;
}
