// The cdrecord stand-in: behaves like wodim on an emulated drive and prints
// what wodim prints, so that whatever parses wodim's output meets the real
// thing.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "state.h"
#include "vdrive.h"

namespace vdrive {

namespace {

// Exit status of every fatal error, as wodim's comerr() gives it.
constexpr int kFail = 255;

void out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
}

// wodim's own error messages go to standard error with its name in front.
void msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void msg(const char *fmt, ...) {
    std::fputs("wodim: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

struct Fatal {
    int status;
};

[[noreturn]] void fail() {
    throw Fatal{kFail};
}

struct Sense {
    int key = 0, code = 0, qual = 0;
    std::string text;
};

const char *senseKeyName(int key) {
    static const char *const names[] = {"No Additional Sense",
                                        "Recovered Error",
                                        "Not Ready",
                                        "Medium Error",
                                        "Hardware Error",
                                        "Illegal Request",
                                        "Unit Attention",
                                        "Data Protect",
                                        "Blank Check",
                                        "Vendor Unique",
                                        "Copy Aborted",
                                        "Aborted Command",
                                        "Equal",
                                        "Volume Overflow",
                                        "Miscompare",
                                        "Reserved"};
    return names[key & 0xF];
}

std::string hexBytes(const std::vector<int> &bytes) {
    std::string s;
    char buf[8];
    for (int b : bytes) {
        std::snprintf(buf, sizeof buf, " %02X", b & 0xFF);
        s += buf;
    }
    return s;
}

struct Options {
    std::string dev;
    bool scanbus = false, inq = false, atip = false, toc = false, msinfo = false;
    bool eject = false, load = false, version = false, help = false, devices = false;
    int verbose = 0, scsiVerbose = 0;
    std::optional<std::string> blank;
    std::optional<int> gracetime, speed;
    bool dummy = false, multi = false, dao = false, waiti = false, overburn = false;
    // driveropts=burnproof (or burnfree): the drive survives an empty buffer.
    bool burnproof = false;
    // fs=: the size of the buffer between the input and the laser.
    int64_t fifoBytes = 4 << 20;
    struct TrackArg {
        std::string path;  // "-" is standard input
        bool audio = false;
        bool pad = false;
        bool isosize = false;
        std::optional<int64_t> tsize;  // bytes
        int64_t padBlocks = 0;
    };
    std::vector<TrackArg> tracks;
};

class Drv {
  public:
    Drv(const StateDir &dir, Address a, const Options &o) : dir_(dir), addr_(a), opt_(o) {}

    Drive load() const {
        auto lock = dir_.lock();
        return dir_.get(addr_);
    }
    template <class F>
    void update(F f) const {
        auto lock = dir_.lock();
        Drive d = dir_.get(addr_);
        f(d);
        dir_.save(d);
    }

    const StateDir &dir() const { return dir_; }
    const Address &addr() const { return addr_; }
    const Options &opt() const { return opt_; }

    // One SCSI command as libscg reports it: only when verbose, unless it fails.
    // A silent command (wodim's polling of the unit) shows its failure only
    // when verbose too.
    void reportCommand(const char *name, const std::vector<int> &cdb, const Sense *sense,
                       int timeout, bool silent = false) const {
        if (silent && opt_.scsiVerbose == 0) return;
        if (opt_.scsiVerbose > 0)
            out("Executing '%s' command on Bus %d Target %d, Lun %d timeout %ds\n", name, addr_.bus,
                addr_.target, addr_.lun, timeout);
        if (sense == nullptr) {
            if (opt_.scsiVerbose > 0) {
                out("CDB: %s\n", hexBytes(cdb).c_str());
                out("cmd finished after 0.001s timeout %ds\n", timeout);
            }
            return;
        }
        out("Errno: 5 (Input/output error), %s scsi sendcmd: no error\n", name);
        out("CDB: %s\n", hexBytes(cdb).c_str());
        out("status: 0x2 (CHECK CONDITION)\n");
        out("Sense Bytes:%s\n", hexBytes({0x70, 0, sense->key, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0,
                                          sense->code, sense->qual, 0, 0})
                                    .c_str());
        out("Sense Key: 0x%X %s, Segment 0\n", sense->key, senseKeyName(sense->key));
        out("Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0\n", sense->code, sense->qual,
            sense->text.c_str());
        out("Sense flags: Blk 0 (not valid) \n");
        out("cmd finished after 0.001s timeout %ds\n", timeout);
    }

    // TEST UNIT READY; a pending not-ready fault is used up by each check.
    std::optional<Sense> testUnitReady() const {
        std::optional<Sense> s;
        update([&](Drive &d) {
            if (d.faultNotReady > 0) {
                --d.faultNotReady;
                s = Sense{2, 0x04, 0x01, "logical unit is in process of becoming ready"};
            } else if (d.trayOpen) {
                s = Sense{2, 0x3A, 0x02, "medium not present - tray open"};
            } else if (d.faultNoMedium || !d.hasMedium()) {
                s = Sense{2, 0x3A, 0x01, "medium not present - tray closed"};
            }
        });
        reportCommand("test unit ready", {0, 0, 0, 0, 0, 0}, s ? &*s : nullptr, 40, true);
        return s;
    }

    // What wodim does before it touches a disc: wait while the drive becomes
    // ready, give up when there is no disc.
    Drive waitReady() const {
        for (int i = 0; i < 60; ++i) {
            auto s = testUnitReady();
            if (!s) return load();
            if (s->code != 0x04) break;
            pause(1.0);
        }
        msg("No disk / Wrong disk!");
        fail();
    }

    // A drive that cannot load its tray makes wodim ask the user; the
    // emulated user never answers. The fault is used up by the run it breaks.
    void needLoadedDisc() const {
        bool reload = false;
        update([&](Drive &d) {
            reload = d.faultReload;
            d.faultReload = false;
        });
        if (!reload) return;
        out("Re-load disk and hit <CR>\n");
        msg("No disk / Wrong disk!");
        fail();
    }

    void needWritableSpeed(const Drive &d) const {
        if (!d.faultHighSpeed) return;
        msg("Trying to use high speed medium on low speed writer.");
        fail();
    }

    // Emulated time passes only when the drive has a speed; otherwise every
    // operation is as fast as the machine.
    void pause(double seconds) const {
        if (load().speed > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }

    void printInquiry(const Drive &d) const {
        reportCommand("inquiry", {0x12, 0, 0, 0, 0x60, 0}, nullptr, 40);
        out("Device type    : Removable CD-ROM\n");
        out("Version        : 0\n");
        out("Response Format: 2\n");
        out("Capabilities   : \n");
        out("Vendor_info    : '%-8.8s'\n", d.vendor.c_str());
        out("Identification : '%-16.16s'\n", d.product.c_str());
        out("Revision       : '%-4.4s'\n", d.revision.c_str());
        const char *seems = "Generic mmc CD-ROM.";
        if (d.kind == Kind::CdWriter) seems = "Generic mmc CD-RW.";
        if (d.kind == Kind::DvdWriter) seems = "Generic mmc2 DVD-R/DVD-RW.";
        if (d.kind == Kind::DvdReader) seems = "Generic mmc2 DVD-ROM.";
        // wodim knows no BD drive: a BD writer seems a DVD writer to it.
        if (d.kind == Kind::BdWriter) seems = "Generic mmc2 DVD-R/DVD-RW.";
        out("Device seems to be: %s\n", seems);
    }

    void printVerboseHeader(const Drive &d) const {
        out("TOC Type: 1 = CD-ROM\n");
        out("scsidev: '%s'\n", opt_.dev.c_str());
        out("scsibus: %d target: %d lun: %d\n", addr_.bus, addr_.target, addr_.lun);
        out("Linux sg driver version: 3.5.27\n");
        out("Wodim version: 1.1.11\n");
        out("SCSI buffer size: 64512\n");
        printInquiry(d);
        out("Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).\n");
        out("Driver flags   : MMC-3 SWABAUDIO BURNFREE \n");
        out("Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R\n");
        out("Drive buf size : 1053696 = 1029 KB\n");
        if (!opt_.tracks.empty()) out("FIFO size      : 4194304 = 4096 KB\n");
    }

    void printAtip(const Drive &d) const {
        if (d.growisofsMedium()) {
            // A DVD or BD has no ATIP; wodim says so by an unknown manufacturer.
            out("  %s\n", d.erasable() ? "Is erasable" : "Is not erasable");
            const char *type = d.medium == Medium::DvdRw  ? "DVD+RW"
                               : d.medium == Medium::DvdR ? "DVD+R"
                               : d.medium == Medium::BdR  ? "BD-R"
                                                          : "BD-RE";
            out("Disk type:    %s\n", type);
            out("Manuf. index: -1\n");
            out("Manufacturer: unknown (not in table)\n");
            return;
        }
        bool rw = d.erasable();
        int64_t leadIn = rw ? -11849 : -11634;
        out("ATIP info from disk:\n");
        out("  Indicated writing power: %d\n", rw ? 5 : 4);
        if (rw) out("  Reference speed: 6\n");
        out("  Is not unrestricted\n");
        out("  %s\n", rw ? "Is erasable" : "Is not erasable");
        if (rw)
            out("  Disk sub type: Medium Type A, high Beta category (A+) (3)\n");
        else
            out("  Disk sub type: Medium Type A, low Beta category (A-) (2)\n");
        out("  ATIP start of lead in:  %lld (%s)\n", static_cast<long long>(leadIn),
            msf(leadIn, '/').c_str());
        out("  ATIP start of lead out: %lld (%s)\n", static_cast<long long>(d.capacity),
            msf(d.capacity, '/').c_str());
        out("Disk type:    %s\n",
            rw ? "Phase change" : "Long strategy type (Cyanine, AZO or similar)");
        out("Manuf. index: %d\n", rw ? 3 : 22);
        out("Manufacturer: %s\n", rw ? "CMC Magnetics Corporation" : "Ritek Co.");
    }

    static std::string msf(int64_t lba, char frameSep) {
        // wodim counts a lead-in address back from 100:00/00, without the
        // two-second offset of the program area.
        int64_t f = lba >= -150 ? lba + 150 : lba + 450000;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02lld:%02lld%c%02lld", static_cast<long long>(f / 4500),
                      static_cast<long long>(f / 75 % 60), frameSep,
                      static_cast<long long>(f % 75));
        return buf;
    }

    double speedFor(const Drive &d) const {
        int max = 48;
        if (d.medium == Medium::CdRw) max = 24;
        if (d.medium == Medium::DvdR) max = 16;
        if (d.medium == Medium::DvdRw) max = 8;
        int s = opt_.speed.value_or(0);
        return s <= 0 || s > max ? max : s;
    }

    // The countdown that gives the user the last chance to stop wodim.
    void countdown(const Drive &d, const char *what) const {
        int grace = opt_.gracetime.value_or(9);
        out("Last chance to quit, starting %s %s in %4d seconds.", opt_.dummy ? "dummy" : "real",
            what, grace);
        for (int i = grace - 1; i >= 0; --i) {
            if (d.speed > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
            out("\b\b\b\b\b\b\b\b\b\b\b\b\b%4d seconds.", i);
        }
        out(" Operation starts.\n");
    }

  private:
    const StateDir &dir_;
    Address addr_;
    const Options &opt_;
};

[[noreturn]] void usageError(const std::string &bad) {
    msg("Bad Option: %s.", bad.c_str());
    std::fputs(
        "Usage: wodim [options] track1...trackn\n"
        "\n"
        "Use\twodim -help\n"
        "to get a list of valid options.\n"
        "\n"
        "Use\twodim blank=help\n"
        "to get a list of valid blanking options.\n"
        "\n"
        "Use\twodim dev=b,t,l driveropts=help -checkdrive\n"
        "to get a list of drive specific options.\n"
        "\n"
        "Use\twodim dev=help\n"
        "to get a list of possible SCSI transport specifiers.\n",
        stderr);
    fail();
}

// What wodim prints when it finds no device to open (a missing one, or none
// at all for -scanbus and --devices). The blank after the first full stop is
// wodim's.
int noDriver() {
    std::fputs(
        "wodim: No such file or directory. \n"
        "Cannot open SCSI driver!\n"
        "For possible targets try 'wodim --devices' or 'wodim -scanbus'.\n"
        "For possible transport specifiers try 'wodim dev=help'.\n"
        "For IDE/ATAPI devices configuration, see the file README.ATAPI.setup from\n"
        "the wodim documentation.\n",
        stderr);
    return kFail;
}

// A bus,target,lun device name, the form wodim warns about before it opens it.
bool busTargetLun(const std::string &dev) {
    int b, t, l, end = -1;
    return std::sscanf(dev.c_str(), "%d,%d,%d%n", &b, &t, &l, &end) == 3 && end >= 0 &&
           static_cast<size_t>(end) == dev.size() &&
           dev.find_first_of(" \t+-") == std::string::npos;
}

// wodim's own words, byte for byte: the conformance test holds this to the
// recorded transcript of the real tool.
void pseudoScsiWarning() {
    std::fputs(
        "WARNING: the deprecated pseudo SCSI syntax found as device specification.\n"
        "Support for that may cease in the future versions of wodim. For now,\n"
        "the device will be mapped to a block device file where possible.\n"
        "Run \"wodim --devices\" for details.\n",
        stderr);
}

// wodim's size syntax: a number with an optional unit (s = 2048-byte sector).
std::optional<int64_t> parseSize(const std::string &s) {
    if (s.empty()) return std::nullopt;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || v < 0 || end == s.c_str()) return std::nullopt;
    std::string unit = end;
    int64_t mult = 1;
    if (unit == "" || unit == "c")
        mult = 1;
    else if (unit == "b")
        mult = 512;
    else if (unit == "s")
        mult = 2048;
    else if (unit == "f")
        mult = 2352;
    else if (unit == "k" || unit == "K")
        mult = 1024;
    else if (unit == "m" || unit == "M")
        mult = 1024 * 1024;
    else if (unit == "g" || unit == "G")
        mult = 1024LL * 1024 * 1024;
    else
        return std::nullopt;
    return v * mult;
}

std::optional<int> parseCount(const std::string &s) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno != 0 || v < 0 || v > 100000) return std::nullopt;
    return static_cast<int>(v);
}

bool endsWith(const std::string &s, const char *suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Track options apply to the tracks that follow them; tsize= and padsize=
// only to the next one.
struct TrackOptions {
    bool audio = false, explicitType = false, pad = false, isosize = false;
    std::optional<int64_t> tsize;
    int64_t padBlocks = 0;
};

void parseDriverOpts(Options &o, const std::string &value) {
    size_t from = 0;
    while (from <= value.size()) {
        size_t comma = value.find(',', from);
        std::string opt =
            value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (opt == "burnproof" || opt == "burnfree") o.burnproof = true;
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
}

// An option KEY=VALUE (or -KEY=VALUE), whose '=' is at eq.
void parseSetting(Options &o, TrackOptions &t, const std::string &a, size_t eq) {
    std::string key = a.substr(a[0] == '-' ? 1 : 0, eq - (a[0] == '-' ? 1 : 0));
    std::string value = a.substr(eq + 1);
    if (key == "dev") {
        o.dev = value;
    } else if (key == "speed") {
        auto v = parseCount(value);
        if (!v) usageError(a);
        o.speed = *v;
    } else if (key == "gracetime") {
        auto v = parseCount(value);
        if (!v) usageError(a);
        o.gracetime = *v;
    } else if (key == "blank") {
        o.blank = value;
    } else if (key == "tsize") {
        t.tsize = parseSize(value);
        if (!t.tsize) usageError(a);
    } else if (key == "padsize") {
        auto v = parseSize(value);
        if (!v) usageError(a);
        t.padBlocks = (*v + kDataBlockSize - 1) / kDataBlockSize;
    } else if (key == "fs") {
        auto v = parseSize(value);
        if (!v) usageError(a);
        o.fifoBytes = *v;
    } else if (key == "timeout" || key == "debug" || key == "kdebug") {
        if (!parseSize(value)) usageError(a);
    } else if (key == "driveropts") {
        parseDriverOpts(o, value);
    } else {
        usageError(a);
    }
}

// The flags that ask what to do besides writing tracks; false: not one.
bool parseActionFlag(Options &o, const std::string &a) {
    if (a == "-scanbus")
        o.scanbus = true;
    else if (a == "--devices" || a == "-devices")
        o.devices = true;
    else if (a == "-inq")
        o.inq = true;
    else if (a == "-atip")
        o.atip = true;
    else if (a == "-toc")
        o.toc = true;
    else if (a == "-msinfo")
        o.msinfo = true;
    else if (a == "-eject")
        o.eject = true;
    else if (a == "-load")
        o.load = true;
    else if (a == "-version")
        o.version = true;
    else if (a == "-help")
        o.help = true;
    else if (a.find_first_not_of('v', 1) == std::string::npos)
        o.verbose += static_cast<int>(a.size() - 1);
    else if (a.find_first_not_of('V', 1) == std::string::npos)
        o.scsiVerbose += static_cast<int>(a.size() - 1);
    else
        return false;
    return true;
}

// The flags of the write and of the tracks that follow; any other is a
// usage error.
void parseWriteFlag(Options &o, TrackOptions &t, const std::string &a) {
    if (a == "-dummy")
        o.dummy = true;
    else if (a == "-multi")
        o.multi = true;
    else if (a == "-dao" || a == "-sao")
        o.dao = true;
    else if (a == "-tao")
        o.dao = false;
    else if (a == "-waiti")
        o.waiti = true;
    else if (a == "-overburn")
        o.overburn = true;
    else if (a == "-data")
        t.audio = false, t.explicitType = true;
    else if (a == "-audio")
        t.audio = true, t.explicitType = true;
    else if (a == "-pad")
        t.pad = true;
    else if (a == "-nopad")
        t.pad = false;
    else if (a == "-isosize")
        t.isosize = true;
    else if (a == "-s" || a == "-silent" || a == "-force" || a == "-immed" || a == "-swab" ||
             a == "-nobug")
        ;
    else
        usageError(a);
}

void addTrack(Options &o, TrackOptions &t, const std::string &a) {
    Options::TrackArg track;
    track.path = a;
    // Without -data or -audio wodim takes the file name's word for it.
    track.audio = t.explicitType ? t.audio
                                 : (endsWith(a, ".wav") || endsWith(a, ".WAV") ||
                                    endsWith(a, ".au") || endsWith(a, ".cdda"));
    track.pad = t.pad;
    track.isosize = t.isosize;
    track.tsize = t.tsize;
    track.padBlocks = t.padBlocks;
    t.tsize.reset();
    t.padBlocks = 0;
    t.isosize = false;
    o.tracks.push_back(track);
}

Options parseArgs(int argc, char **argv) {
    Options o;
    TrackOptions t;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        size_t eq = a.find('=');
        if (eq != std::string::npos && a != "-") {
            parseSetting(o, t, a, eq);
        } else if (a.size() > 1 && a[0] == '-') {
            if (!parseActionFlag(o, a)) parseWriteFlag(o, t, a);
        } else {
            addTrack(o, t, a);
        }
    }
    return o;
}

// wodim 1.1.11's -help, as it prints it.
void printHelp() {
    std::fputs(
        "Usage: wodim [options] track1...trackn\n"
        "Options:\n"
        "\t-version\tprint version information and exit\n"
        "\tdev=target\tSCSI target to use as CD/DVD-Recorder\n"
        "\tgracetime=#\tset the grace time before starting to write to #.\n"
        "\ttimeout=#\tset the default SCSI command timeout to #.\n"
        "\tdebug=#,-d\tSet to # or increment misc debug level\n"
        "\tkdebug=#,kd=#\tdo Kernel debugging\n"
        "\t-verbose,-v\tincrement general verbose level by one\n"
        "\t-Verbose,-V\tincrement SCSI command transport verbose level by one\n"
        "\t-silent,-s\tdo not print status of failed SCSI commands\n"
        "\tdriver=name\tuser supplied driver name, use with extreme care\n"
        "\tdriveropts=opt\ta comma separated list of driver specific options\n"
        "\t-setdropts\tset driver specific options and exit\n"
        "\t-checkdrive\tcheck if a driver for the drive is present\n"
        "\t-prcap\t\tprint drive capabilities for MMC compliant drives\n"
        "\t-inq\t\tdo an inquiry for the drive and exit\n"
        "\t-scanbus\tscan the SCSI and IDE buses and exit\n"
        "\t-reset\t\treset the SCSI bus with the cdrecorder (if possible)\n"
        "\t-abort\t\tsend an abort sequence to the drive (may help if hung)\n"
        "\t-overburn\tallow to write more than the official size of a medium\n"
        "\t-ignsize\tignore the known size of a medium (may cause problems)\n"
        "\t-useinfo\tuse *.inf files to overwrite audio options.\n"
        "\tspeed=#\t\tset speed of drive\n"
        "\tblank=type\tblank a CD-RW disc (see blank=help)\n"
        "\t-format\t\tformat a CD-RW/DVD-RW/DVD+RW disc\n"
        "\tformattype=#\tselect the format method for DVD+RW disc\n"
        "\tfs=#\t\tSet fifo size to # (0 to disable, default is 4 MB)\n"
        "\tts=#\t\tset maximum transfer size for a single SCSI command\n"
        "\t-load\t\tload the disk and exit (works only with tray loader)\n"
        "\t-lock\t\tload and lock the disk and exit (works only with tray loader)\n"
        "\t-eject\t\teject the disk after doing the work\n"
        "\t-dummy\t\tdo everything with laser turned off\n"
        "\t-msinfo\t\tretrieve multi-session info for genisoimage\n"
        "\t-msifile=path\trun -msinfo and copy output to file\n"
        "\t-toc\t\tretrieve and print TOC/PMA data\n"
        "\t-atip\t\tretrieve and print ATIP data\n"
        "\t-multi\t\tgenerate a TOC that allows multi session\n"
        "\t\t\tIn this case default track type is CD-ROM XA mode 2 form 1 - 2048 bytes\n"
        "\t-fix\t\tfixate a corrupt or unfixated disk (generate a TOC)\n"
        "\t-nofix\t\tdo not fixate disk after writing tracks\n"
        "\t-waiti\t\twait until input is available before opening SCSI\n"
        "\t-immed\t\tTry to use the SCSI IMMED flag with certain long lasting commands\n"
        "\t-force\t\tforce to continue on some errors to allow blanking bad disks\n"
        "\t-tao\t\tWrite disk in TAO mode.\n"
        "\t-dao\t\tWrite disk in SAO mode.\n"
        "\t-sao\t\tWrite disk in SAO mode.\n"
        "\t-raw\t\tWrite disk in RAW mode.\n"
        "\t-raw96r\t\tWrite disk in RAW/RAW96R mode.\n"
        "\t-raw96p\t\tWrite disk in RAW/RAW96P mode.\n"
        "\t-raw16\t\tWrite disk in RAW/RAW16 mode.\n"
        "\t-clone\t\tWrite disk in clone write mode.\n"
        "\ttsize=#\t\tLength of valid data in next track\n"
        "\tpadsize=#\tAmount of padding for next track\n"
        "\tpregap=#\tAmount of pre-gap sectors before next track\n"
        "\tdefpregap=#\tAmount of pre-gap sectors for all but track #1\n"
        "\tmcn=text\tSet the media catalog number for this CD to 'text'\n"
        "\tisrc=text\tSet the ISRC number for the next track to 'text'\n"
        "\tindex=list\tSet the index list for the next track to 'list'\n"
        "\t-text\t\tWrite CD-Text from information from *.inf or *.cue files\n"
        "\ttextfile=name\tSet the file with CD-Text data to 'name'\n"
        "\tcuefile=name\tSet the file with CDRWIN CUE data to 'name'\n"
        "\t-audio\t\tSubsequent tracks are CD-DA audio tracks\n"
        "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 - 2048 bytes (default)\n"
        "\t-mode2\t\tSubsequent tracks are CD-ROM data mode 2 - 2336 bytes\n"
        "\t-xa\t\tSubsequent tracks are CD-ROM XA mode 2 form 1 - 2048 bytes\n"
        "\t-xa1\t\tSubsequent tracks are CD-ROM XA mode 2 form 1 - 2056 bytes\n"
        "\t-xa2\t\tSubsequent tracks are CD-ROM XA mode 2 form 2 - 2324 bytes\n"
        "\t-xamix\t\tSubsequent tracks are CD-ROM XA mode 2 form 1/2 - 2332 bytes\n"
        "\t-cdi\t\tSubsequent tracks are CDI tracks\n"
        "\t-isosize\tUse iso9660 file system size for next data track\n"
        "\t-preemp\t\tAudio tracks are mastered with 50/15 microseconds preemphasis\n"
        "\t-nopreemp\tAudio tracks are mastered with no preemphasis (default)\n"
        "\t-copy\t\tAudio tracks have unlimited copy permission\n"
        "\t-nocopy\t\tAudio tracks may only be copied once for personal use (default)\n"
        "\t-scms\t\tAudio tracks will not have any copy permission at all\n"
        "\t-pad\t\tPad data tracks with 15 zeroed sectors\n"
        "\t\t\tPad audio tracks to a multiple of 2352 bytes\n"
        "\t-nopad\t\tDo not pad data tracks (default)\n"
        "\t-shorttrack\tSubsequent tracks may be non Red Book < 4 seconds if in SAO or RAW mode\n"
        "\t-noshorttrack\tSubsequent tracks must be >= 4 seconds\n"
        "\t-swab\t\tAudio data source is byte-swapped (little-endian/Intel)\n"
        "The type of the first track is used for the toc type.\n"
        "Currently only form 1 tracks are supported.\n",
        stderr);
}

// dev=help: the heading on standard output, the transports on standard error.
void printTransports() {
    out("Supported SCSI transports for this platform:\n");
    std::fputs(
        "\n"
        "Transport name:\t\tsg\n"
        "Transport descr.:\tGeneric transport independent SCSI\n"
        "Transp. layer ind.:\t\n"
        "Target specifier:\tbus,target,lun\n"
        "Target example:\t\t1,2,0\n"
        "SCSI Bus scanning:\tsupported\n"
        "Open via UNIX device:\tnot supported\n"
        "\n"
        "Transport name:\t\tATA\n"
        "Transport descr.:\tATA Packet specific SCSI transport\n"
        "Transp. layer ind.:\tATAPI:\n"
        "Target specifier:\tbus,target,lun\n"
        "Target example:\t\tATAPI:1,2,0\n"
        "SCSI Bus scanning:\tsupported\n"
        "Open via UNIX device:\tnot supported\n"
        "\n"
        "Transport name:\t\tATA\n"
        "Transport descr.:\tATA Packet specific SCSI transport using sg interface\n"
        "Transp. layer ind.:\tATA:\n"
        "Target specifier:\tbus,target,lun\n"
        "Target example:\t\t1,2,0\n"
        "SCSI Bus scanning:\tsupported\n"
        "Open via UNIX device:\tnot supported\n"
        "\n"
        "Transport name:\t\tRSCSI\n"
        "Transport descr.:\tRemote SCSI\n"
        "Transp. layer ind.:\tREMOTE:\n"
        "Target specifier:\trscsi@host:bus,target,lun\n"
        "Target example:\t\tREMOTE:rscsi@host:1,2,0\n"
        "SCSI Bus scanning:\tsupported\n"
        "Open via UNIX device:\tnot supported\n",
        stderr);
}

void printBlankHelp() {
    std::fputs(
        "Blanking options:\n"
        "\tall\t\tblank the entire disk\n"
        "\tdisc\t\tblank the entire disk\n"
        "\tdisk\t\tblank the entire disk\n"
        "\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
        "\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
        "\ttrack\t\tblank a track\n"
        "\tunreserve\tunreserve a track\n"
        "\ttrtail\t\tblank a track tail\n"
        "\tunclose\t\tunclose last session\n"
        "\tsession\t\tblank last session\n",
        stderr);
}

int scanbus(const StateDir *dir) {
    std::vector<Drive> drives;
    if (dir != nullptr) drives = dir->loadAll();
    if (drives.empty()) return noDriver();
    std::vector<int> buses;
    for (const auto &d : drives)
        if (std::find(buses.begin(), buses.end(), d.addr.bus) == buses.end())
            buses.push_back(d.addr.bus);
    for (int bus : buses) {
        out("scsibus%d:\n", bus);
        int maxTarget = 7;
        for (const auto &d : drives)
            if (d.addr.bus == bus) maxTarget = std::max(maxTarget, d.addr.target);
        for (int target = 0; target <= maxTarget; ++target) {
            bool any = false;
            for (const auto &d : drives) {
                if (d.addr.bus != bus || d.addr.target != target) continue;
                any = true;
                std::string text = d.addr.text();
                out("\t%s%s%3d) '%-8.8s' '%-16.16s' '%-4.4s' Removable CD-ROM\n", text.c_str(),
                    text.size() >= 8 ? " " : "\t", bus * 100 + target, d.vendor.c_str(),
                    d.product.c_str(), d.revision.c_str());
            }
            if (!any) out("\t%d,%d,0\t%3d) *\n", bus, target, bus * 100 + target);
        }
    }
    return 0;
}

// wodim's overview of the drives it can open by their device files: only
// drives given a path have one here. The permissions are the file's, as
// wodim shows them (owner and group, read and write, then the others).
int listDevices(const StateDir *dir) {
    std::vector<Drive> drives;
    if (dir != nullptr)
        for (const auto &d : dir->loadAll())
            if (!d.path.empty()) drives.push_back(d);
    if (drives.empty()) return noDriver();
    out("wodim: Overview of accessible drives (%zu found) :\n", drives.size());
    out("-------------------------------------------------------------------------\n");
    for (size_t i = 0; i < drives.size(); ++i) {
        const Drive &d = drives[i];
        struct stat st;
        mode_t mode = stat(d.path.c_str(), &st) == 0 ? st.st_mode : 0;
        char perms[7] = {mode & S_IRUSR ? 'r' : '-',
                         mode & S_IWUSR ? 'w' : '-',
                         mode & S_IRGRP ? 'r' : '-',
                         mode & S_IWGRP ? 'w' : '-',
                         mode & S_IROTH ? 'r' : '-',
                         mode & S_IWOTH ? 'w' : '-',
                         '\0'};
        out("%2zu  dev='%s'\t%s : '%.8s' '%.16s'\n", i, d.path.c_str(), perms, d.vendor.c_str(),
            d.product.c_str());
    }
    out("-------------------------------------------------------------------------\n");
    return 0;
}

void printToc(const Drive &d) {
    if (d.blank()) {
        msg("Cannot read TOC header");
        fail();
    }
    out("first: 1 last %zu\n", d.tracks.size());
    auto line = [](const char *num, int64_t lba, int control, int mode) {
        out("track:%s lba: %9lld (%9lld) %s adr: 1 control: %d mode: %d\n", num,
            static_cast<long long>(lba), static_cast<long long>(lba * 4),
            Drv::msf(lba, ':').c_str(), control, mode);
    };
    for (size_t i = 0; i < d.tracks.size(); ++i) {
        char num[24];
        std::snprintf(num, sizeof num, "%4zu", i + 1);
        const Track &t = d.tracks[i];
        line(num, t.start, t.audio ? 0 : 4, t.audio ? 0 : 1);
    }
    line("lout", d.dataEnd(), d.tracks.back().audio ? 0 : 4, -1);
}

void printMsinfo(const Drive &d, const Options &o) {
    if (d.blank()) {
        msg("Cannot read session offset");
        fail();
    }
    auto next = d.nextWritable();
    if (o.verbose > 0) out("session offset: %lld\n", static_cast<long long>(d.lastSessionStart()));
    if (!next) {
        msg("Cannot read first writable address");
        fail();
    }
    out("%lld,%lld\n", static_cast<long long>(d.lastSessionStart()), static_cast<long long>(*next));
}

// A recording holds the drive for its whole run; wodim on a drive that is
// already recording is refused rather than queued.
FileLock holdDrive(const Drv &drv) {
    FileLock busy(drv.dir().busyPath(drv.addr()), false);
    if (!busy.held()) {
        msg("Device or resource busy. Cannot open or use SCSI driver.");
        fail();
    }
    return busy;
}

void needWriter(const Drive &d) {
    if (!d.isWriter()) {
        msg("Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this target.");
        fail();
    }
}

void failedCommand(const Drv &drv, const char *name, const std::vector<int> &cdb, const Sense &s) {
    drv.reportCommand(name, cdb, &s, 200);
}

void checkBlankType(const std::string &type) {
    static const char *const kTypes[] = {"all",   "disc",      "disk",   "fast",    "minimal",
                                         "track", "unreserve", "trtail", "unclose", "session"};
    bool known = false;
    for (const char *t : kTypes) known = known || type == t;
    if (known) return;
    msg("Illegal blanking type '%s'.", type.c_str());
    printBlankHelp();
    fail();
}

// The tracks and the state a blank of this type leaves on the disc, and
// the files of the tracks it took.
void blankDisc(const Drv &drv, Drive &n, const std::string &type, bool all, bool fast) {
    if (all || fast) {
        n.tracks.clear();
    } else if (type == "session" && !n.tracks.empty()) {
        int last = n.tracks.back().session;
        std::erase_if(n.tracks, [&](const Track &t) { return t.session == last; });
    } else if (type == "track" && !n.tracks.empty()) {
        n.tracks.pop_back();
    }
    if (type != "trtail" && type != "unreserve") n.closed = false;
    if (n.medium == Medium::Master) return;
    std::string img = drv.dir().imagePath(n);
    if (truncate(img.c_str(), n.dataEnd() * kDataBlockSize) != 0)
        throw Error("cannot truncate " + img + ": " + std::strerror(errno));
    for (int t = static_cast<int>(n.tracks.size()) + 1; t <= 99; ++t)
        unlink(drv.dir().audioPath(n.addr, t).c_str());
}

void doBlank(const Drv &drv, const std::string &type) {
    const Options &o = drv.opt();
    checkBlankType(type);
    Drive d = drv.load();
    needWriter(d);
    if (o.verbose > 0) drv.printVerboseHeader(d);
    drv.needLoadedDisc();
    d = drv.waitReady();
    if (o.verbose > 0 && !d.growisofsMedium()) drv.printAtip(d);
    drv.needWritableSpeed(d);
    double speed = drv.speedFor(d);
    out("Starting to write CD/DVD at speed %5.1f in %s BLANK mode for single session.\n", speed,
        o.dummy ? "dummy" : "real");
    drv.countdown(d, "write");
    bool all = type == "all" || type == "disc" || type == "disk";
    bool fast = type == "fast" || type == "minimal";
    if (all)
        out("Blanking entire disk\n");
    else if (fast)
        out("Blanking PMA, TOC, pregap\n");
    else if (type == "session")
        out("Blanking last session\n");
    else
        out("Blanking %s\n", type.c_str());
    if (!d.erasable() || d.medium == Medium::DvdRw || d.bdMedium()) {
        // The drive refuses BLANK on a write-once disc; a DVD+RW needs no
        // blanking and wodim's driver cannot do it.
        failedCommand(drv, "blank unit", {0xA1, all ? 0 : 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                      Sense{5, 0x30, 0x05, "cannot write medium - incompatible format"});
        msg("Cannot blank disk, aborting.");
        fail();
    }
    int64_t work = 4500;
    if (all) work = d.capacity;
    if (type == "session" && !d.tracks.empty()) work += d.dataEnd() - d.lastSessionStart();
    auto t0 = std::chrono::steady_clock::now();
    if (d.speed > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(work / (75.0 * d.speed)));
    if (!o.dummy) drv.update([&](Drive &n) { blankDisc(drv, n, type, all, fast); });
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    out("Blanking time: %4lld.%03llds\n", static_cast<long long>(ms / 1000),
        static_cast<long long>(ms % 1000));
}

// A track source opened and measured before anything is written.
struct Source {
    Options::TrackArg arg;
    int fd = -1;
    bool ownFd = false;
    std::optional<int64_t> bytes;  // payload to read; nothing: until end of input
    int64_t blocks = 0;            // on the disc, with padding
    int64_t start = 0;
    int blockSize = kDataBlockSize;
};

// Moves up to n bytes of a pipe into out at offset off inside the kernel,
// without the copy through a buffer of ours. False when the input failed,
// or when the system cannot splice these two (unsupported is then set and
// nothing was moved).
bool spliceFully(int in, int out, int64_t off, size_t n, size_t &got, bool &unsupported) {
    got = 0;
    unsupported = false;
    while (got < n) {
        loff_t at = off + static_cast<loff_t>(got);
        ssize_t r = splice(in, nullptr, out, &at, n - got, SPLICE_F_MOVE);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && got == 0 && (errno == EINVAL || errno == ENOSYS)) {
            unsupported = true;
            return false;
        }
        if (r < 0) return false;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The buffer between a track's input and the laser: filled from the input
// as fast as it comes, emptied at the speed of the write. The laser cannot
// wait: when it needs data the buffer does not hold, the write breaks (a
// buffer underrun), unless the drive can stop and go on (burnproof).
class DriveBuffer {
  public:
    DriveBuffer(int fd, size_t capacity, std::optional<int64_t> limit)
        : state_(std::make_shared<State>(capacity, limit)) {
        std::shared_ptr<State> state = state_;
        reader_ = std::thread([state, fd] { state->fill(fd); });
    }
    DriveBuffer(const DriveBuffer &) = delete;
    DriveBuffer &operator=(const DriveBuffer &) = delete;
    ~DriveBuffer() {
        {
            std::lock_guard<std::mutex> hold(state_->lock);
            state_->stop = true;
            state_->changed.notify_all();
        }
        // A reader still waiting for its input is left to the end of the
        // process; it holds the buffer itself.
        if (state_->finished.load())
            reader_.join();
        else
            reader_.detach();
    }

    // Before the first block: the buffer full, or all the input in it.
    void waitFull() {
        std::unique_lock<std::mutex> hold(state_->lock);
        state_->changed.wait(hold,
                             [&] { return state_->ended || state_->count == state_->data.size(); });
    }
    // Takes up to n bytes. False when the input is not over but the buffer
    // holds fewer: an underrun, unless wait lets it wait for them.
    // error: the input's errno when reading it failed.
    bool take(char *out, size_t n, size_t &got, bool wait, int &error) {
        State &st = *state_;
        std::unique_lock<std::mutex> hold(st.lock);
        if (wait) st.changed.wait(hold, [&] { return st.ended || st.count >= n; });
        error = st.error;
        if (st.count < n && !st.ended) return false;
        got = std::min(n, st.count);
        size_t first = std::min(got, st.data.size() - st.head);
        std::memcpy(out, st.data.data() + st.head, first);
        std::memcpy(out + first, st.data.data(), got - first);
        st.head = (st.head + got) % st.data.size();
        st.count -= got;
        st.changed.notify_all();
        return true;
    }
    // The fill level in percent while input still comes; nothing once it
    // has all come, as the real tool shows.
    std::optional<int> percent() const {
        std::lock_guard<std::mutex> hold(state_->lock);
        if (state_->ended) return std::nullopt;
        return static_cast<int>(state_->count * 100 / state_->data.size());
    }

  private:
    struct State {
        State(size_t capacity, std::optional<int64_t> limit)
            : data(std::max<size_t>(capacity, 256 * 1024)), left(limit) {}
        void fill(int fd) {
            for (;;) {
                size_t at, room;
                {
                    std::unique_lock<std::mutex> hold(lock);
                    changed.wait(hold, [&] { return stop || count < data.size(); });
                    if (stop) break;
                    at = (head + count) % data.size();
                    room = std::min(data.size() - count, data.size() - at);
                }
                if (left) room = static_cast<size_t>(std::min<int64_t>(room, *left));
                ssize_t r = room > 0 ? read(fd, data.data() + at, room) : 0;
                if (r < 0 && errno == EINTR) continue;
                int err = r < 0 ? errno : 0;
                std::lock_guard<std::mutex> hold(lock);
                if (r <= 0) {
                    error = err;
                    break;
                }
                count += static_cast<size_t>(r);
                if (left) *left -= r;
                changed.notify_all();
            }
            std::lock_guard<std::mutex> hold(lock);
            ended = true;
            finished = true;
            changed.notify_all();
        }
        mutable std::mutex lock;
        std::condition_variable changed;
        std::vector<char> data;
        size_t head = 0, count = 0;
        std::optional<int64_t> left;
        bool ended = false, stop = false;
        int error = 0;
        std::atomic<bool> finished{false};
    };
    std::shared_ptr<State> state_;
    std::thread reader_;
};

uint32_t le32(const unsigned char *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Finds the PCM data of a WAV file; wodim takes only CD audio.
bool wavData(int fd, const std::string &path, int64_t fileSize, int64_t &offset, int64_t &size) {
    unsigned char h[12];
    if (pread(fd, h, 12, 0) != 12 || std::memcmp(h, "RIFF", 4) != 0 ||
        std::memcmp(h + 8, "WAVE", 4) != 0)
        return false;
    int64_t pos = 12;
    bool fmtOk = false;
    while (pos + 8 <= fileSize) {
        unsigned char c[8];
        if (pread(fd, c, 8, pos) != 8) return false;
        int64_t len = le32(c + 4);
        if (std::memcmp(c, "fmt ", 4) == 0) {
            unsigned char f[16];
            if (len < 16 || pread(fd, f, 16, pos + 8) != 16) return false;
            int format = f[0] | (f[1] << 8), channels = f[2] | (f[3] << 8);
            int64_t rate = le32(f + 4);
            int bits = f[14] | (f[15] << 8);
            if (format != 1 || channels != 2 || rate != 44100 || bits != 16) {
                msg("Inappropriate audio coding in '%s'.", path.c_str());
                fail();
            }
            fmtOk = true;
        } else if (std::memcmp(c, "data", 4) == 0) {
            if (!fmtOk) return false;
            offset = pos + 8;
            size = std::min(len, fileSize - offset);
            return true;
        }
        pos += 8 + len + (len & 1);
    }
    return false;
}

std::optional<int64_t> isoBlocks(int fd) {
    unsigned char pvd[2048];
    if (pread(fd, pvd, sizeof pvd, 16 * 2048) != static_cast<ssize_t>(sizeof pvd))
        return std::nullopt;
    if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) return std::nullopt;
    return le32(pvd + 80);
}

Source openSource(const Drv &drv, const Options::TrackArg &arg, int number) {
    Source s;
    s.arg = arg;
    s.blockSize = arg.audio ? kAudioBlockSize : kDataBlockSize;
    if (arg.path == "-") {
        s.fd = 0;
        s.bytes = arg.tsize;
        // wodim reads its input through a FIFO of megabytes; a pipe's room
        // as large as the system lets it be stands in for it.
        fcntl(0, F_SETPIPE_SZ, 1 << 20);
    } else {
        std::string path = resolveRawPath(drv.dir(), arg.path);
        s.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (s.fd < 0) {
            msg("%s. Cannot open '%s'.", std::strerror(errno), arg.path.c_str());
            fail();
        }
        s.ownFd = true;
        struct stat st;
        fstat(s.fd, &st);
        int64_t size = st.st_size;
        if (arg.audio) {
            int64_t off = 0, len = size;
            if (wavData(s.fd, arg.path, size, off, len)) {
                lseek(s.fd, off, SEEK_SET);
                size = len;
            }
        }
        if (arg.isosize) {
            auto n = isoBlocks(s.fd);
            if (!n) {
                msg("Cannot get isosize for '%s': no ISO-9660 volume descriptor.",
                    arg.path.c_str());
                fail();
            }
            size = *n * kDataBlockSize;
        }
        s.bytes = arg.tsize ? *arg.tsize : size;
    }
    if (s.bytes) {
        if (arg.audio && !arg.pad && *s.bytes % kAudioBlockSize != 0) {
            msg("Bad audio track size %lld for track %02d.", static_cast<long long>(*s.bytes),
                number);
            msg("Audio tracks must be a multiple of %d bytes, use -pad.", kAudioBlockSize);
            fail();
        }
        s.blocks = (*s.bytes + s.blockSize - 1) / s.blockSize;
    }
    s.blocks += arg.padBlocks + (arg.pad && !arg.audio ? 15 : 0);
    return s;
}

long long mb(int64_t bytes) {
    return static_cast<long long>(bytes / (1024 * 1024));
}

// One write, phase by phase: the checks of the input and the disc, the
// layout of the tracks and its announcement, the tracks one by one at the
// drive's pace, and the fixation. Used once, on the stand-in's only thread.
class Write {
  public:
    explicit Write(const Drv &drv) : drv(drv), o(drv.opt()) {}
    int run();

  private:
    class TrackWrite;

    void checkInput();
    void findDisc();
    void layOut();
    void announce() const;
    void checkFits() const;
    void startLaser();
    // The laser's clock: a write at the drive's speed waits for it.
    void pace(int64_t blocks);
    void restartClock();
    void fixate();

    const Drv &drv;
    const Options &o;
    Drive d;
    std::vector<Source> src;
    int64_t nwa = 0;
    int firstNo = 1;
    // The block after the last track, and the blocks of all tracks.
    int64_t pos = 0, total = 0;
    bool knownSize = false;
    // Overburning reaches a little beyond the official lead-out, never further.
    int64_t hardLimit = 0;
    double speed = 0;
    // The fault is used up by the write it breaks.
    std::optional<Sense> fault;
    int img = -1;
    std::string imgPath;
    double rate = 0;  // blocks per second
    std::chrono::steady_clock::time_point t0, origin;
    int64_t paced = 0;
    // Paced writes report their progress often; an unpaced one moves its
    // data in pieces of about 128 KB, as cat does: pieces of a megabyte
    // leave the processor's cache between the read from the pipe and the
    // write to the disc image, and made the copy take twice as long.
    int64_t chunkBlocks = 64;
    std::vector<Track> written;
};

void Write::checkInput() {
    d = drv.load();
    needWriter(d);
    if (o.dao) {
        for (const auto &t : o.tracks) {
            if (t.path == "-" && !t.tsize) {
                msg("Track 1 has unknown length.");
                fail();
            }
        }
    }
    if (o.waiti) {
        pollfd p{0, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
}

void Write::findDisc() {
    if (o.verbose > 0) drv.printVerboseHeader(d);
    drv.needLoadedDisc();
    d = drv.waitReady();
    if (d.medium == Medium::DvdRw) {
        msg("Found DVD+RW media but DVD+RW support code is missing.");
        fail();
    }
    if (d.bdMedium()) {
        // wodim has no driver for BD; it names the profile it found.
        msg("Found unsupported %s media.", d.medium == Medium::BdR ? "BD-R" : "BD-RE");
        fail();
    }
    auto next = d.nextWritable();
    if (!next) {
        msg("Cannot read first writable address");
        fail();
    }
    nwa = *next;
    if (o.verbose > 0 && !d.growisofsMedium()) drv.printAtip(d);
    drv.needWritableSpeed(d);
}

void Write::layOut() {
    firstNo = static_cast<int>(d.tracks.size()) + 1;
    pos = nwa;
    for (size_t i = 0; i < src.size(); ++i) {
        // Track at once leaves a two-second pregap before every further track.
        if (i > 0 && !o.dao) pos += 150;
        src[i].start = pos;
        pos += src[i].blocks;
    }
    total = pos - nwa;
    knownSize =
        std::all_of(src.begin(), src.end(), [](const Source &s) { return s.bytes.has_value(); });
    hardLimit = d.capacity + d.capacity / 50;
}

void Write::announce() const {
    out("Current Secsize: 2048\n");
    for (size_t i = 0; i < src.size(); ++i) {
        const Source &s = src[i];
        int no = firstNo + static_cast<int>(i);
        std::string padText = s.arg.pad ? " pad" : "";
        if (!s.bytes) {
            out("Track %02d: %s  unknown length%s\n", no, s.arg.audio ? "audio" : "data",
                padText.c_str());
        } else if (s.arg.audio) {
            int64_t secs = s.blocks * 100 / 75;
            out("Track %02d: audio %4lld MB (%02lld:%02lld.%02lld) no preemp%s\n", no, mb(*s.bytes),
                static_cast<long long>(secs / 6000), static_cast<long long>(secs / 100 % 60),
                static_cast<long long>(secs % 100), padText.c_str());
        } else {
            out("Track %02d: data  %4lld MB        %s", no, mb(s.blocks * s.blockSize),
                padText.c_str());
            if (s.arg.padBlocks > 0)
                out(" padsize: %lld KB", static_cast<long long>(s.arg.padBlocks * 2));
            out("\n");
        }
    }
    if (knownSize) {
        out("Total size:     %4lld MB (%s) = %lld sectors\n", mb(total * kDataBlockSize),
            Drv::msf(total - 150, '.').c_str(), static_cast<long long>(total));
        out("Lout start:     %4lld MB (%s) = %lld sectors\n", mb(pos * kDataBlockSize),
            Drv::msf(pos, '/').c_str(), static_cast<long long>(pos));
    }
    int64_t current = d.capacity - nwa;
    out("Blocks total: %lld Blocks current: %lld Blocks remaining: %lld\n",
        static_cast<long long>(d.capacity), static_cast<long long>(current),
        static_cast<long long>(current - total));
}

void Write::checkFits() const {
    // wodim refuses outright only what no CD could hold (or, on a DVD, what
    // even overburning cannot reach); anything else larger than the disc in
    // the drive is left to -overburn.
    int64_t anyDisk = d.growisofsMedium() ? hardLimit : kLargestCdBlocks;
    if (knownSize && pos > anyDisk) {
        msg("Data will not fit on any disk.");
        fail();
    }
    if (knownSize && pos > d.capacity) {
        if (!o.overburn) {
            msg("Data may not fit on current disk.");
            msg("Notice: Use -overburn option to write more than the official disk capacity.");
            msg("Notice: Most CD-writers do overburning only on SAO or RAW mode.");
            fail();
        }
        msg("WARNING: Data may not fit on current disk.");
        msg("Notice: Overburning active. Trying to write more than the official disk capacity.");
    }
}

void Write::startLaser() {
    speed = drv.speedFor(d);
    out("Starting to write CD/DVD at speed %5.1f in %s %s mode for %s session.\n", speed,
        o.dummy ? "dummy" : "real", o.dao ? "SAO" : "TAO", o.multi ? "multi" : "single");
    drv.countdown(d, "write");
    drv.update([&](Drive &n) {
        if (n.faultWrite) fault = Sense{n.faultKey, n.faultCode, n.faultQual, n.faultText};
        n.faultWrite = false;
    });
    imgPath = drv.dir().imagePath(d);
    if (!o.dummy) {
        img = open(imgPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (img < 0) {
            msg("%s. Cannot open '%s'.", std::strerror(errno), imgPath.c_str());
            fail();
        }
    }
    rate = (d.dvdMedium() ? 676.25 : 75.0) * d.speed;
    t0 = std::chrono::steady_clock::now();
    // The laser's clock starts again when the drive stops and goes on.
    origin = t0;
    chunkBlocks = rate > 0 ? 32 : 64;
}

void Write::pace(int64_t blocks) {
    // A real laser keeps its pace; the emulator's may be held up by a busy
    // machine. Far behind, it would race through the buffer to catch up and
    // break a write whose input came in time: its clock waits with it.
    const auto late = std::chrono::milliseconds(50);
    paced += blocks;
    if (rate <= 0) return;
    auto due = origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(paced / rate));
    auto now = std::chrono::steady_clock::now();
    if (now > due + late)
        origin += now - due;
    else
        std::this_thread::sleep_until(due);
}

void Write::restartClock() {
    origin = std::chrono::steady_clock::now();
    paced = 0;
}

// One track of the write: its payload through the drive's buffer, the
// check of an overburn at the disc's end, the padding, and the track's
// record.
class Write::TrackWrite {
  public:
    TrackWrite(Write &w, size_t index)
        : w(w),
          o(w.o),
          index(index),
          s(w.src[index]),
          no(w.firstNo + static_cast<int>(index)),
          base(s.arg.audio ? 0 : s.start * kDataBlockSize),
          trackBytesTotal(s.bytes ? s.blocks * s.blockSize : 0),
          limitBlocks(s.arg.audio ? 1LL << 40 : w.hardLimit - s.start),
          failAt(w.fault && index == 0 ? s.blocks / 2 : -1),
          buf(static_cast<size_t>(w.chunkBlocks * s.blockSize)) {}

    void run() {
        openOutput();
        // A write at the drive's speed takes its data through the drive's
        // buffer; one as fast as it can go never waits for its input.
        if (w.rate > 0) {
            driveBuffer = std::make_unique<DriveBuffer>(
                s.fd, static_cast<size_t>(std::max<int64_t>(o.fifoBytes, 0)), s.bytes);
            driveBuffer->waitFull();
            w.restartClock();
        }
        // At unlimited speed a data track's input from a pipe goes straight
        // into the disc image, as a drive's DMA would take it: the emulator
        // is not the slowest part of a pipeline it ends.
        struct stat in;
        splicing = !driveBuffer && w.img >= 0 && outFd == w.img && failAt < 0 &&
                   fstat(s.fd, &in) == 0 && S_ISFIFO(in.st_mode);
        writePayload();
        if (w.fault && index == 0) writeError(*w.fault);
        checkDiscEnd();
        writePadding();
        finish();
    }

  private:
    void openOutput() {
        outFd = w.img;
        if (s.arg.audio && !o.dummy) {
            std::string ap = w.drv.dir().audioPath(w.d.addr, no);
            outFd = open(ap.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (outFd < 0) {
                msg("%s. Cannot open '%s'.", std::strerror(errno), ap.c_str());
                fail();
            }
        }
    }

    void progress(bool force) {
        long long now = mb(doneBlocks * s.blockSize);
        if (now == lastMb && !force) return;
        lastMb = now;
        std::optional<int> fill = driveBuffer ? driveBuffer->percent() : std::optional<int>(100);
        char fifo[32] = "";
        if (fill) std::snprintf(fifo, sizeof fifo, " (fifo %3d%%)", *fill);
        if (s.bytes)
            out("\rTrack %02d: %4lld of %4lld MB written%s [buf  99%%] %5.1fx.", no, now,
                mb(trackBytesTotal), fifo, w.speed);
        else
            out("\rTrack %02d: %4lld MB written%s [buf  99%%] %5.1fx.", no, now, fifo, w.speed);
    }

    [[noreturn]] void writeError(const Sense &sense) {
        progress(true);
        out("\n");
        int64_t lba = s.start + doneBlocks;
        failedCommand(
            w.drv, "write_g1",
            {0x2A, 0, static_cast<int>(lba >> 24 & 0xFF), static_cast<int>(lba >> 16 & 0xFF),
             static_cast<int>(lba >> 8 & 0xFF), static_cast<int>(lba & 0xFF), 0, 0, 0x1F, 0},
            sense);
        out("write track data: error after %lld bytes\n",
            static_cast<long long>(doneBlocks * s.blockSize));
        msg("A write error occured.");
        msg("Please properly read the error message above.");
        fail();
    }

    // Takes the next piece from the drive's buffer, as the laser needs it.
    bool takeFromBuffer(char *to, size_t want, size_t &got) {
        int error = 0;
        if (!driveBuffer->take(to, want, got, false, error)) {
            if (!o.burnproof) writeError(Sense{3, 0x0C, 0x09, "write error - loss of streaming"});
            // The drive stops, waits for its buffer, and goes on.
            driveBuffer->take(to, want, got, true, error);
            w.restartClock();
        }
        if (error != 0 && got < want) {
            errno = error;
            return false;
        }
        return true;
    }

    // Reads the next piece of the payload; the bytes read.
    size_t readPiece() {
        int64_t payloadLeft = s.bytes ? *s.bytes - readBytes : static_cast<int64_t>(buf.size());
        size_t want =
            static_cast<size_t>(std::min<int64_t>(payloadLeft, static_cast<int64_t>(buf.size())));
        size_t got = 0;
        // Spliced, nothing may land beyond the disc's end: the rest stays in
        // the pipe for the check that follows the payload.
        if (splicing)
            want = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(want),
                                  std::max<int64_t>(0, limitBlocks - doneBlocks) * s.blockSize));
        if (want > 0 && !eof) {
            bool read = false;
            if (splicing) {
                bool unsupported = false;
                read = spliceFully(s.fd, outFd, base + doneBlocks * s.blockSize, want, got,
                                   unsupported);
                if (unsupported) splicing = false;
            }
            if (!splicing)
                read = driveBuffer ? takeFromBuffer(buf.data(), want, got)
                                   : readFully(s.fd, buf.data(), want, got);
            if (!read) {
                out("\n");
                msg("%s. read error on input", std::strerror(errno));
                fail();
            }
            if (got < want) eof = true;
        }
        if (s.bytes && got < want) {
            out("\n");
            msg("Premature EOF on input after %lld of %lld bytes of track %02d.",
                static_cast<long long>(readBytes + static_cast<int64_t>(got)),
                static_cast<long long>(*s.bytes), no);
            msg("Input buffer error, aborting.");
            fail();
        }
        readBytes += static_cast<int64_t>(got);
        return got;
    }

    // from: the bytes of the blocks already on the disc image (spliced).
    void writeBlocks(int64_t blocks, size_t from = 0) {
        size_t len = static_cast<size_t>(blocks * s.blockSize) - from;
        if (len > 0 && pwrite(outFd, buf.data() + from, len,
                              base + doneBlocks * s.blockSize + static_cast<int64_t>(from)) !=
                           static_cast<ssize_t>(len)) {
            out("\n");
            msg("%s. Cannot write disc image '%s'.", std::strerror(errno), w.imgPath.c_str());
            fail();
        }
    }

    void writePayload() {
        while (true) {
            size_t got = readPiece();
            int64_t blocks = (static_cast<int64_t>(got) + s.blockSize - 1) / s.blockSize;
            if (blocks == 0) break;
            std::fill(buf.begin() + static_cast<ptrdiff_t>(got),
                      buf.begin() + static_cast<ptrdiff_t>(blocks * s.blockSize), 0);
            if (failAt >= 0 && doneBlocks + blocks > failAt) blocks = failAt - doneBlocks;
            if (doneBlocks + blocks > limitBlocks) {
                blocks = std::max<int64_t>(0, limitBlocks - doneBlocks);
                cut = true;
            }
            if (blocks > 0 && w.img >= 0) writeBlocks(blocks, splicing ? got : 0);
            doneBlocks += blocks;
            w.pace(blocks);
            if (doneBlocks == failAt || doneBlocks >= limitBlocks) break;
            progress(false);
            if (eof) break;
        }
    }

    // An overburn that goes past what the disc can take fails where it
    // stops fitting, as the drive refuses the first block beyond.
    void checkDiscEnd() {
        if (doneBlocks < limitBlocks) return;
        bool more = cut || (s.bytes && readBytes < *s.bytes);
        if (!more && !s.bytes && !eof) {
            char c;
            size_t got = 0;
            int error = 0;
            more = driveBuffer ? driveBuffer->take(&c, 1, got, true, error) && got > 0
                               : readFully(s.fd, &c, 1, got) && got > 0;
        }
        if (more) writeError(Sense{5, 0x21, 0x00, "lba out of range"});
    }

    // Zero blocks after the payload.
    void writePadding() {
        int64_t padBlocks = s.bytes ? s.blocks - doneBlocks
                                    : s.arg.padBlocks + (s.arg.pad && !s.arg.audio ? 15 : 0);
        padBlocks = std::min(padBlocks, std::max<int64_t>(0, limitBlocks - doneBlocks));
        std::fill(buf.begin(), buf.end(), 0);
        while (padBlocks > 0) {
            int64_t n = std::min(padBlocks, w.chunkBlocks);
            if (w.img >= 0) writeBlocks(n);
            doneBlocks += n;
            padBlocks -= n;
            w.pace(n);
        }
    }

    void finish() {
        if (!s.bytes) {
            trackBytesTotal = doneBlocks * s.blockSize;
            s.blocks = doneBlocks;
            s.bytes = readBytes;
        }
        progress(false);
        out("\nTrack %02d: Total bytes read/written: %lld/%lld (%lld sectors).\n", no,
            static_cast<long long>(readBytes), static_cast<long long>(doneBlocks * s.blockSize),
            static_cast<long long>(doneBlocks));
        if (outFd != w.img && outFd >= 0) close(outFd);
        w.written.push_back(Track{s.start, doneBlocks, s.arg.audio, w.d.sessionCount() + 1});
        // A track of unknown size moves the ones after it.
        std::vector<Source> &src = w.src;
        int64_t end = s.start + doneBlocks + (o.dao ? 0 : 150);
        if (index + 1 < src.size() && src[index + 1].start < end) {
            int64_t shift = end - src[index + 1].start;
            for (size_t j = index + 1; j < src.size(); ++j) src[j].start += shift;
        }
    }

    Write &w;
    const Options &o;
    size_t index;
    Source &s;
    int no;
    int outFd = -1;
    int64_t base;
    int64_t trackBytesTotal;
    int64_t limitBlocks;
    int64_t failAt;
    std::vector<char> buf;
    int64_t readBytes = 0, doneBlocks = 0;
    long long lastMb = -1;
    bool eof = false;
    bool cut = false;  // data was read that the disc had no room for
    bool splicing = false;
    std::unique_ptr<DriveBuffer> driveBuffer;
};

int Write::run() {
    checkInput();
    for (size_t i = 0; i < o.tracks.size(); ++i)
        src.push_back(openSource(drv, o.tracks[i], static_cast<int>(i) + 1));
    findDisc();
    layOut();
    if (o.verbose > 0) announce();
    checkFits();
    startLaser();
    for (size_t i = 0; i < src.size(); ++i) {
        TrackWrite track(*this, i);
        track.run();
    }
    fixate();
    return 0;
}

void Write::fixate() {
    if (img >= 0) close(img);
    out("Fixating...\n");
    drv.pause(1.0);
    if (!o.dummy) {
        drv.update([&](Drive &n) {
            size_t before = n.tracks.size();
            for (auto &t : written) n.tracks.push_back(t);
            n.closed = !o.multi;
            if (n.faultCorrupt && !written.empty()) {
                corruptTrack(drv.dir(), n, n.tracks[before], static_cast<int>(before) + 1);
                n.faultCorrupt = false;
            }
        });
    }
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    out("Fixating time: %4lld.%03llds\n", static_cast<long long>(ms / 1000),
        static_cast<long long>(ms % 1000));
    for (auto &s : src)
        if (s.ownFd) close(s.fd);
}

int doWrite(const Drv &drv) {
    Write write(drv);
    return write.run();
}

int run(int argc, char **argv) {
    Options o = parseArgs(argc, argv);
    if (o.version) {
        std::fputs(
            "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \n"
            "Wodim 1.1.11\n"
            "Copyright (C) 2006 Cdrkit suite contributors\n"
            "Based on works from Joerg Schilling, Copyright (C) 1995-2006, J. Schilling\n",
            stderr);
        return 0;
    }
    if (o.dev == "help") {
        printTransports();
        return 0;
    }
    if (o.help) {
        printHelp();
        return 0;
    }
    std::optional<StateDir> dir;
    const char *env = std::getenv("VDRIVE_DIR");
    if (env != nullptr && *env != '\0') dir.emplace(env);
    if (o.scanbus) return scanbus(dir ? &*dir : nullptr);
    if (o.devices) return listDevices(dir ? &*dir : nullptr);
    if (busTargetLun(o.dev)) pseudoScsiWarning();
    std::optional<Address> addr;
    if (dir && !o.dev.empty()) addr = resolveDevice(*dir, o.dev);
    if (addr && !dir->find(*addr)) addr.reset();
    if (!addr) return noDriver();
    Drv drv(*dir, *addr, o);
    if (o.inq) {
        Drive d = drv.load();
        drv.printInquiry(d);
        if (o.scsiVerbose > 0) drv.testUnitReady();
        return 0;
    }
    bool work = o.blank || !o.tracks.empty();
    if (!work && (o.eject || o.load) && !o.atip && !o.toc && !o.msinfo) {
        FileLock busy = holdDrive(drv);
        drv.update([&](Drive &d) { d.setTray(o.eject); });
        return 0;
    }
    if (o.atip || o.toc || o.msinfo) {
        Drive d = drv.load();
        if (o.atip) needWriter(d);
        d = drv.waitReady();
        if (o.atip) drv.printAtip(d);
        if (o.toc) printToc(d);
        if (o.msinfo) printMsinfo(d, o);
        return 0;
    }
    if (!work) {
        msg("No tracks specified. Need at least one.");
        std::fputs("Usage: wodim [options] track1...trackn\n", stderr);
        return kFail;
    }
    if (o.blank && *o.blank == "help") {
        printBlankHelp();
        return 0;
    }
    FileLock busy = holdDrive(drv);
    if (o.blank) doBlank(drv, *o.blank);
    if (!o.tracks.empty()) doWrite(drv);
    if (o.eject) drv.update([](Drive &d) { d.setTray(true); });
    return 0;
}

}  // namespace

int cdrecordMain(int argc, char **argv) {
    // A set-uid copy needs no privilege here; running as the caller keeps
    // the files in the state directory owned by whoever owns the drives.
    if (geteuid() != getuid()) {
        if (setgid(getgid()) != 0 || setuid(getuid()) != 0) {
            msg("Cannot drop privileges: %s", std::strerror(errno));
            return kFail;
        }
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    try {
        return run(argc, argv);
    } catch (const Fatal &f) {
        return f.status;
    } catch (const Error &e) {
        msg("%s", e.what());
        return kFail;
    }
}

}  // namespace vdrive
