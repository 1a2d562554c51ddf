// Image creation: mkisofs's argument list for a session, its run with the
// progress it reports, and where the next session of a multi-session disc
// starts.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "base/exception.h"
#include "base/log.h"
#include "base/process.h"
#include "base/queue.h"
#include "burn/cdrecord.h"
#include "burn/devices.h"
#include "burn/medium.h"
#include "burn/mkisofs_line.h"
#include "burn/options.h"
#include "burn/recorder.h"
#include "burn/sink.h"
#include "config/config.h"

namespace {

constexpr const char *kProgram = "BSTserver";
constexpr const char *kVersion = "2.5.1b";

// Diskette images are emulated as diskettes; anything from this size on is
// a hard disk image.
constexpr long long kHardDiskBootSize = 10485760;

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool isDirectory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The lengths ISO 9660 gives the header fields; genisoimage refuses a longer
// text, and with it the whole image.
constexpr size_t kVolumeIdLength = 32;
constexpr size_t kPreparerLength = 128;

// The text cut to a header field's length, never inside a UTF-8 sequence.
std::string headerText(const std::string &text, size_t length) {
    if (text.size() <= length) return text;
    size_t cut = length;
    while (cut > 0 && ((unsigned char)text[cut] & 0xC0) == 0x80) cut--;
    return text.substr(0, cut);
}

const char *firstTrack(const BurnSource &source) {
    if (source.tracks.empty()) throw new Exception("empty session");
    return source.tracks.front().c_str();
}

}  // namespace

const char *bootImageKind(long long size) {
    if (size == 1228800 || size == 1474560 || size == 2949120) return nullptr;
    if (size >= kHardDiskBootSize) return "-hard-disk-boot";
    return "-no-emul-boot";
}

std::string defaultFilesDirectory(const Config &config) {
    if (!config.settings().defaultFilesDir) return "";
    std::string defaults = withoutTrailingSlash(config.settings().defaultFilesDir);
    if (defaults.empty() || !isDirectory(defaults)) return "";
    return defaults;
}

void Recorder::readMsinfo() {
    Cdrecord cdrecord(config, writerIndex, nullptr);
    setOutputLog(cdrecord);
    cdrecord.addArg("-msinfo");
    cdrecord.start(nullptr, false);
    int start = 0;
    int next = 0;
    bool pair = false;
    // wodim puts warnings around the numbers (on the merged output, before
    // them for every bus,target,lun device): the pair is the line that holds
    // nothing else, wherever it stands.
    while (const char *line = cdrecord.readLine(0)) {
        int a, b, end = -1;
        if (!pair && sscanf(line, " %d,%d %n", &a, &b, &end) == 2 && end >= 0 &&
            line[end] == '\0') {
            start = a;
            next = b;
            pair = true;
        }
    }
    cdrecord.getResult();
    if (!pair) {
        // A blank disc, or whatever cdrecord said instead of the numbers.
        medium.msinfoStart = medium.msinfoNext = 0;
        sendLine(sink, "HINT", "msinfo %d %d", 0, 0);
        return;
    }
    medium.msinfoStart = start;
    medium.msinfoNext = next;
    if (start > next) throw new Exception("invalid session offset");
    sendLine(sink, "HINT", "msinfo %d %d", 2 * start, 2 * next);
}

void Recorder::addMkisofsArgs(Process &mkisofs, const BurnOptions &options,
                              const BurnSource &source) {
    bool cd = options.medium == kMediumCDR;
    if ((medium.msinfoStart < 0 || medium.msinfoNext < 0) && cd) readMsinfo();
    setOutputLog(mkisofs);
    // The names in the spool are the bytes the protocol made of them: UTF-8
    // with useUTF8, one byte a character without. Left to the locale the
    // daemon was started in, genisoimage refuses Latin-1 names under UTF-8.
    // Before the configured words, which may name another set.
    mkisofs.addArg("-input-charset");
    const ConfigSnapshot &settings = config.settings();
    mkisofs.addArg(settings.getActiveBoolean("useUTF8") ? "UTF-8" : "iso8859-1");
    addWords(mkisofs, settings.mkisofsArgs);
    std::string data = withoutTrailingSlash(firstTrack(source));

    if (options.hasBootImage) {
        mkisofs.addArg("-eltorito-boot");
        mkisofs.addArgText(options.bootImage.c_str());
        struct stat st;
        std::string boot = data + "/" + options.bootImage;
        const char *kind = bootImageKind(stat(boot.c_str(), &st) == 0 ? (long long)st.st_size : -1);
        if (kind) mkisofs.addArg("%s", kind);
    }
    if (options.hfs) mkisofs.addArg("-hfs");
    if (options.joliet) mkisofs.addArg("-joliet");
    mkisofs.addArg("-follow-links");
    mkisofs.addArg("-full-iso9660-filenames");
    if (options.rockRidge) mkisofs.addArg("-rational-rock");
    mkisofs.addArg("-verbose");
    mkisofs.addArg("-gui");
    // growisofs writes the image to the disc itself: an image file would
    // leave the disc without it.
    if (!config.settings().imageOnTheFly && !isGrowisofsMedium(options.medium)) {
        mkisofs.addArg("-o");
        mkisofs.addArgText(writerImageFile(config, writerIndex));
    }
    if (options.hasVolumeID) {
        mkisofs.addArg("-volid");
        mkisofs.addArgText(headerText(options.volumeID, kVolumeIdLength).c_str());
    }

    struct tm t;
    time_t when = source.requestTime;
    localtime_r(&when, &t);
    char stamp[96];
    snprintf(stamp, sizeof stamp, ", %4d%02d%02d %02d:%02d:%02d, %s %s", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, kProgram, kVersion);
    // A long user name gives way first, so that the time and the program
    // stay in the text.
    std::string head = std::string("Org: ") + orEmpty(config.settings().organization) + ", User: ";
    size_t room = head.size() + strlen(stamp) < kPreparerLength
                      ? kPreparerLength - head.size() - strlen(stamp)
                      : 0;
    std::string preparer = head + headerText(source.userName, room) + stamp;
    mkisofs.addArg("-p");
    mkisofs.addArgText(headerText(preparer, kPreparerLength).c_str());

    if (medium.msinfoNext > 0 && cd) {
        mkisofs.addArg("-C");
        mkisofs.addArg("%d,%d", medium.msinfoStart, medium.msinfoNext);
        // genisoimage reads the earlier session from a device or image
        // file, not from a bus,target,lun text.
        if (!options.blankTOC && !options.hideContents) {
            mkisofs.addArg("-M");
            mkisofs.addArgText(writerRawDevice(config, writerIndex));
        }
    }
    std::string defaults = defaultFilesDirectory(config);
    if (!defaults.empty()) mkisofs.addArgText(defaults.c_str());
    mkisofs.addArg(".");
    mkisofs.logCommand();
    // With the image on standard output (cdrecord reads it there) the
    // messages must come apart from it. growisofs, which runs mkisofs
    // itself for a DVD+RW, merges them.
    bool imageOnStdout = config.settings().imageOnTheFly && !isGrowisofsMedium(options.medium);
    mkisofs.start(data.c_str(), imageOnStdout);
}

std::unique_ptr<Process> Recorder::run_mkisofs(const BurnOptions &options,
                                               const BurnSource &source) {
    writer.percentDone = 0;
    writer.state = WriterStatus::kImaging;
    logger().log(2, String::empty + "Server::run_mkisofs " + firstTrack(source));

    bool onTheFly = config.settings().imageOnTheFly;
    Process mkisofs(config.getActiveText("mkisofsPath"));
    if (onTheFly) mkisofs.addArg("-print-size");
    addMkisofsArgs(mkisofs, options, source);
    // The measuring pass and the image's own run each walk the whole tree,
    // which for many small files is most of their time: the image's run
    // starts now, with the same arguments (the earlier session's numbers are
    // known by now), and walks the tree while the size is measured; it waits
    // in its full pipe until the writer, told the size, takes the image.
    // Nothing but the order of the two walks changes, and a measure that
    // fails takes the image's run with it.
    std::unique_ptr<Process> image;
    if (onTheFly && !isGrowisofsMedium(options.medium)) {
        image = std::make_unique<Process>(config.getActiveText("mkisofsPath"));
        addMkisofsArgs(*image, options, source);
    }

    bool sawSectors = false;
    for (;;) {
        const char *line;
        try {
            line = mkisofs.readLine(mkisofsTimeout);
        } catch (Exception *e) {
            std::unique_ptr<Exception> owned(e);
            mkisofs.terminate();
            throw new Exception("mkisofs timeout");
        }
        if (line == nullptr) break;
        sendLine(sink, "MKISOFS", "%s", line);
        MkisofsLine said = parseMkisofsLine(line);
        if (said.hasSectors) medium.imageSectors = said.sectors;
        sawSectors = sawSectors || said.hasSectors;
        if (!said.hasKBytes) continue;
        if (said.extentsWritten) {
            medium.imageKBytes = (int)said.kBytes;
            logger().log(
                3, String::empty + "mkisofs extentsWritten = " + (int)(said.kBytes / 1024) + " MB");
        }
        if (said.isKBytes) {
            sendLine(sink, "HINT", "KByte %ld", said.kBytes);
        } else if (said.hasPercent) {
            sendLine(sink, "HINT", "%s %f", "percentDone", said.percent);
            if (said.percent >= 0 && said.percent <= 100) writer.percentDone = (int)said.percent;
        }
    }
    int result = mkisofs.getResult();
    if (result == 0 && onTheFly && !sawSectors) {
        // xorrisofs says the size only on its standard output, as the bare
        // count genisoimage prints there beside its message.
        char count[32];
        ssize_t n = mkisofs.readRaw(count, sizeof count - 1);
        count[n > 0 ? n : 0] = '\0';
        char *end;
        long sectors = strtol(count, &end, 10);
        if (end != count && (*end == '\n' || *end == '\0') && sectors > 0 && sectors <= INT_MAX)
            medium.imageSectors = (int)sectors;
    }
    if (result != 0) throw new Exception("can't make CD-image");
    return image;
}
