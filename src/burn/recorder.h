// The recording operations on one writer: the image of a data session,
// writing a session, blanking, copying a CD, and the trays. A burn job makes
// a Recorder for the writer it holds and calls what its steps need; the
// Recorder reports through the job's LineSink and keeps the writer's record
// and the medium record up to date.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "burn/writer_driver.h"

class Config;
class Cdrecord;
class LineSink;
struct BurnOptions;
struct MediumState;
struct WriterStatus;

// What a session gives the drivers: its tracks in number order (a data
// session is a single directory), and who asked for the burn and when, for
// the image's preparer text.
struct BurnSource {
    std::vector<std::string> tracks;
    std::string userName;
    time_t requestTime = 0;
};

class Recorder : public WriterDriver {
  public:
    static constexpr int kMkisofsTimeout = 120;
    static constexpr int kRealtimePriority = 97;

    Recorder(Config &config, int writerIndex, WriterStatus &writer, MediumState &medium,
             LineSink &sink)
        : WriterDriver(config, writerIndex, writer, medium, sink) {}

    // Where the next session starts on a multi-session disc; throws
    // "invalid session offset". A blank disc gives 0 and 0.
    void readMsinfo();
    // Appends mkisofs's arguments for the session to a Process made on
    // mkisofsPath, sets its output log and starts it in the session's data
    // directory.
    void addMkisofsArgs(Process &mkisofs, const BurnOptions &options, const BurnSource &source);
    // Makes the writer's image file, or with imageOnTheFly only measures the
    // image; throws "can't make CD-image" or "mkisofs timeout". On the fly
    // for cdrecord it returns the mkisofs that makes the image, started
    // while the image was measured, for run_cdrecord2; null otherwise.
    std::unique_ptr<Process> run_mkisofs(const BurnOptions &options, const BurnSource &source);

    // Writes the session; a data session on the fly pipes mkisofs straight
    // into cdrecord: image, from run_mkisofs, or one started here when it is
    // null. Throws the cause of a failure, "restartWithoutMulti" and
    // "perhaps a DVD+RW" among them, or "unknown cdrecord error".
    void run_cdrecord2(const BurnOptions &options, const BurnSource &source,
                       std::unique_ptr<Process> image = nullptr);
    // mode "all", "fast" or "session".
    void run_cdrecordBlank(const BurnOptions &options, const char *mode);
    // Copies the data CD in the reader onto the disc in the writer.
    void run_cdrecordCopy(const BurnOptions &options, int readerIndex);
    // Copies the CD in the reader, data or audio, with cdrdao. A non-zero
    // exit status fails the copy with cdrdao's last ERROR line.
    void run_cdrdaoCopy(const BurnOptions &options, int readerIndex);

    // Checks the disc just written against a session's first track: its
    // data directory or its ".iso" image. Nothing happens when nothing was
    // written (laser off) or the track is audio. Throws "N verify errors"
    // for a data directory with differences, the tool's text when it fails.
    void verifySession(const BurnOptions &options, const char *firstTrack);
    // Checks a copy against the master in the reader.
    void verifyCopy(const BurnOptions &options, int readerIndex);

    // The trays; their results are not looked at.
    void eject();
    void load();

    // How long mkisofs may stay silent before it is given up, in seconds.
    int mkisofsTimeout = kMkisofsTimeout;

  private:
    void addRecordingArgs(Cdrecord &cdrecord, const BurnOptions &options, bool overburnWords);
    void handleRecordingLine(Cdrecord &cdrecord, const char *line);
    void finishRecording(Cdrecord &cdrecord);
    // The session's tracks as cdrecord's arguments; true when the image is
    // made on the fly and comes in on cdrecord's standard input.
    bool addTrackArgs(Cdrecord &cdrecord, const BurnOptions &options, const BurnSource &source);
    // The mkisofs that makes the image (image, or one started here when it
    // is null) writing into cdrecord's standard input.
    std::unique_ptr<Process> startImageInto(Cdrecord &cdrecord, const BurnOptions &options,
                                            const BurnSource &source,
                                            std::unique_ptr<Process> image);
    // Reads cdrecord's lines, and mkisofs's while it talks, until cdrecord's
    // output ends.
    void followRecording(Cdrecord &cdrecord, Process *mkisofs);
    // Handles the lines cdrecord has ready; false once its output has ended.
    bool drainRecordingLines(Cdrecord &cdrecord, int &lines);
    void runVerify(const char *source, bool tree);
};

// Opens the reader's tray: a job that needs a master does so before it
// holds a writer, and so has no Recorder yet.
void ejectReaderTray(Config &config, int readerIndex);

// The words that follow "-eltorito-boot" and the name for a boot image of
// this many bytes (negative: the file cannot be examined): none for the
// diskette sizes, "-no-emul-boot" or "-hard-disk-boot".
const char *bootImageKind(long long size);

// The blanking progress in percent after elapsedSeconds, from what the
// disc's size and the writing speed let one expect; below 100 until done.
double blankEstimate(const char *mode, const MediumState &medium, long elapsedSeconds);

// Gives a process round-robin real-time scheduling at kRealtimePriority:
// by itself when it may, else through the scheduler helper (setSchedulerPath),
// else it logs that it could not. True when the process got it.
bool giveRealtimePriority(Config &config, pid_t pid);
// The helper alone.
bool runSchedulerHelper(Config &config, pid_t pid);

// The directory whose files every data image carries at its root besides
// the session's own: defaultFilesDir without its trailing slashes, "" when
// it is unset or no directory is there. The verification of a data session
// expects them on the disc by the same test.
std::string defaultFilesDirectory(const Config &config);

// The progress the daemon makes of a megabyte count of the verify tool:
// percent of what the last write put on the disc, or the count itself when
// that is unknown.
int verifyPercent(int megabytes, const MediumState &medium);

// True when the configuration or the cdrecord probe changed the grace time
// from its default; value is then the one to pass.
bool gracetimeChanged(Config &config, int &value);
