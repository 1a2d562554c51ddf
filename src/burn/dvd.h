// The DVD+RW tools: growisofs, which runs mkisofs itself and writes its
// image straight to the disc, and dvd+rw-format. Their command lines, what
// their output means for the client and the writer's record, and their runs.
#pragma once

#include <ctime>
#include <string>

#include "burn/writer_driver.h"

class Config;
class LineSink;
class Process;
struct BurnOptions;
struct BurnSource;
struct MediumState;
struct WriterStatus;

// Blocks of 2048 bytes on a DVD+RW, and on a single layer BD (25 GB), the
// size of a BD whose dvd+rw-mediainfo report gave none.
constexpr int kDVDplusRWBlocks = 2295104;
constexpr int kBD25Blocks = 12219392;

// The first file of a session tree of at least limit bytes (a link counts
// as what it points to), as a path below root, with its size; "" and -1
// when there is none. Directories reached through links are not entered.
struct LargeFile {
    std::string path;
    long long size = -1;
};
// genisoimage 1.1.11 refuses a file of 4 GiB - 1 bytes already ("larger than
// 4GiB-1"): its largest is one byte less.
constexpr long long kLargeFileBytes = (4LL << 30) - 1;
LargeFile firstLargeFile(const std::string &root, long long limit = kLargeFileBytes);

// Whether a writer's model text, as its inquiry gave it, names a BD
// writer: real ones say so in their product ("BD-RE BH16NS55",
// "BD-RW BDR-209D"); a BD-ROM reader does not write.
bool modelWritesBD(const char *model);

// Where dvd+rw-mediainfo is: beside the dvd+rw-format the configuration
// names (the two come in one package), or along PATH when that is a bare name.
std::string mediainfoPath(const char *formatPath);

// What dvd+rw-mediainfo reports of the disc in a writer.
struct MediaInfo {
    // The MMC profile of " Mounted Media:         43h, BD-RE"; -1 when
    // no profile came (no disc, or one the drive cannot read), and the name.
    int profile = -1;
    std::string name;
    // ":-( non-DVD media mounted" (a CD) and ":-( no media mounted".
    bool nonDVD = false;
    bool noMedia = false;
    // " Disc status:" blank, appendable or complete.
    std::string discStatus;
    // The last track's start and free blocks (the invisible track of a disc
    // that takes more), and READ CAPACITY; -1 while unknown.
    long long trackStart = -1;
    long long freeBlocks = -1;
    long long readCapacity = -1;

    void line(const char *text);
    bool isBDR() const { return profile == 0x41 || profile == 0x42; }
    bool isBDRE() const { return profile == 0x43; }
    // The disc's size in blocks: the end of its free space or its readable
    // capacity, whichever is larger; 0 when the report held neither.
    long long blocks() const;
};

// Percent of total that done is, counted in KBytes with 64-bit integers so
// that images beyond 4 GB neither overflow nor lose the fraction's sign.
long long growisofsPercent(long long done, long long total);

// True when the line is a progress line of growisofs, "done/total" in bytes
// with a total of at least 1 KB.
bool scanGrowisofsProgress(const char *line, long long &done, long long &total);

// True when the line is a SCSI failure growisofs reports: the older
// ":-[ SENSE KEY=" and ":-[ LBA=" forms and today's
// ":-[ ... failed with SK=...".
bool isGrowisofsSenseLine(const char *line);

// Whether growisofs says it cannot open the writer (rawDevice): today's
// "unable to open64(...)" or, for -Z DEV=FILE, "\"DEV=FILE\": unexpected errno".
bool growisofsCannotOpen(const char *line, const char *rawDevice);

// True when the line announces the mkisofs run of an appended session,
// "Executing '<mkisofs> -C a,b ...", whatever mkisofs is called.
bool scanGrowisofsOffsets(const char *line, int &start, int &next);

// True when the line is dvd+rw-format's "* formatting %f" progress.
bool scanFormatProgress(const char *line, double &percent);

// The arguments of a blank: mode "all" overwrites the disc with zeros, any
// other writes the empty file system of blankSource.
void addGrowisofsBlankArgs(Process &growisofs, const char *rawDevice, const char *mode,
                           const char *blankSource, bool dryRun);

// The arguments of a write up to the mkisofs arguments: "-M" adds a session,
// "-Z" starts the disc anew; an image track is joined to the device.
void addGrowisofsWriteArgs(Process &growisofs, const BurnOptions &options, const char *rawDevice,
                           const std::string &firstTrack, bool isData, bool forceInitialSession,
                           bool dryRun);

// What growisofs's output of one write means: progress for the client and
// the writer's record, the disc's blocks in the medium record, and failures.
class GrowisofsOutput {
  public:
    GrowisofsOutput(WriterStatus &writer, MediumState &medium, LineSink &sink,
                    const char *rawDevice);

    // Relays the line and acts on it; throws "unable to open <device>" or
    // the SCSI failure line itself.
    void line(const char *text);
    // The disc's capacity in KBytes for the client, at the end of the output.
    void finish();

  private:
    WriterStatus &writer;
    MediumState &medium;
    LineSink &sink;
    std::string rawDevice;
    // The first mkisofs percentage of an appended session, from which that
    // session counts as 0 %; negative until it comes.
    double mark = 0.0;
};

// A result of growisofs that says nothing was written: 1, and today's
// 128 + errno of a run that gave up before it wrote.
bool growisofsResultFails(int result);

// The DVD+RW operations on one writer, reporting through the sink and
// keeping the writer's record and the medium record up to date.
class DVDRecorder : public WriterDriver {
  public:
    static constexpr int kToolTimeout = 120;

    DVDRecorder(Config &config, int writerIndex, WriterStatus &writer, MediumState &medium,
                LineSink &sink)
        : WriterDriver(config, writerIndex, writer, medium, sink) {}

    // Overwrites the disc with zeros (mode "all") or writes an empty file
    // system; throws "growisofs failed" or "growisofs timeout".
    void blank(const BurnOptions &options, const char *mode);
    // One growisofs run that writes the session; throws "unable to open
    // <device>", a SCSI failure line, "growisofs failed" or "growisofs
    // timeout". announce: the client is told that growisofs started (the
    // first run of a write; its retries are the same step to the client).
    void growisofs(const BurnOptions &options, const BurnSource &source, bool forceInitialSession,
                   bool announce = true);
    // Refuses a data session that holds a file of 4 GiB - 1 bytes or more when the
    // image program cannot put one into an image (genisoimage), naming the
    // file and the limit; called before anything touches the disc.
    void checkLargeFiles(const BurnSource &source) const;
    // Formats the disc; only a time-out fails, a failed format is logged and
    // left to the write that follows. A BD-RE is formatted with -force:
    // dvd+rw-format leaves a formatted one as it is without.
    void run_DVDplusRW_format(bool force = false);
    // Runs dvd+rw-mediainfo on the writer; the disc's size and whether it
    // is closed go into the medium record.
    MediaInfo readMediaInfo();

    // How long a tool may stay silent, in seconds.
    int toolTimeout = kToolTimeout;
    // Where a quick blank makes the empty directory whose file system it
    // writes: a fresh one of its own each time, never a fixed name that
    // anyone who can write there could make first and fill.
    std::string blankParent = "/tmp";

  private:
    void startRecord(int state);
    const char *readToolLine(Process &process, const char *timeoutMessage);
    bool dryRun(const BurnOptions &options) const;
    int discBlocks(const BurnOptions &options) const;
};
