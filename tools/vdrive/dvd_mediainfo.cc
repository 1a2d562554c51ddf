// The dvd+rw-mediainfo stand-in: reports the emulated disc's profile, disc
// and track information and capacity in dvd+rw-mediainfo 7.1's formats.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "state.h"
#include "vdrive.h"

namespace vdrive {

namespace {

// Reports on one emulated disc: the findings go to standard output, usage and failures to standard
// error. The entry function gives up any set-user-ID identity, sets the buffering and calls run,
// which finds the drive through the state directory named by VDRIVE_DIR. run reads the Drive once
// and derives every section from that copy, without saving anything back. It doesn't take the busy
// lock that the format and write tools hold. A missing medium or a non-DVD one ends the report
// early, after the lines already printed.
void out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
}

// The MMC profile and its name as dvd+rw-mediainfo prints them; 0 for a
// disc the drive reads no profile of.
std::pair<int, const char *> mediainfoProfile(const Drive &d) {
    switch (d.medium) {
        case Medium::DvdRw:
            return {0x1A, "DVD+RW"};
        case Medium::DvdR:
            return {0x1B, "DVD+R"};
        case Medium::BdR:
            return {0x41, d.formatted ? "BD-R SRM+POW" : "BD-R SRM"};
        case Medium::BdRe:
            return {0x43, "BD-RE"};
        // CD and master media have a profile but an empty name, and run takes the empty name as
        // its sign to stop at non-DVD media.
        case Medium::CdR:
            return {0x09, ""};
        case Medium::CdRw:
            return {0x0A, ""};
        case Medium::Master:
            return {0x08, ""};
        case Medium::None:
            break;
    }
    return {0, ""};
}

int run(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s /dev/dvd\n", argv[0]);
        return fatalStart(EINVAL);
    }
    std::string device = argv[1];
    // Hands back the exit status, so each failed check can report and return in one statement.
    auto cannotOpen = [&](int error) {
        std::fprintf(stderr, "%s: unable to open: %s\n", device.c_str(), std::strerror(error));
        return fatalStart(error);
    };
    const char *env = std::getenv("VDRIVE_DIR");
    if (env == nullptr || *env == '\0') return cannotOpen(ENOENT);
    StateDir dir(env);
    auto addr = resolveDevice(dir, device);
    if (!addr || !dir.find(*addr)) return cannotOpen(ENOENT);
    Drive d = dir.get(*addr);
    // Each field is both padded and cut to its width, so the brackets always enclose 8, 16 and 4
    // characters.
    out("INQUIRY:                [%-8.8s][%-16.16s][%-4.4s]\n", d.vendor.c_str(), d.product.c_str(),
        d.revision.c_str());
    out("GET [CURRENT] CONFIGURATION:\n");
    auto [profile, name] = mediainfoProfile(d);
    if (d.trayOpen || !d.hasMedium() || d.faultNoMedium || profile == 0) {
        std::fprintf(stderr, ":-( no media mounted, exiting...\n");
        return fatalStart(ENOMEDIUM);
    }
    out(" Mounted Media:         %Xh, %s\n", profile, name);
    if (*name == '\0') {
        std::fprintf(stderr, ":-( non-DVD media mounted, exiting...\n");
        return fatalStart(EMEDIUMTYPE);
    }
    bool bd = d.bdMedium();
    double unit = bd ? 4495 : 1385;
    double speed = bd ? 2.0 : d.medium == Medium::DvdRw ? 8.0 : 16.0;
    // The speed follows from the medium alone, not from d.speed: a BD gives 2.0 x 4495 = 8990KB/s,
    // a DVD+RW 8.0 x 1385 = 11080KB/s.
    out(" Current Write Speed:   %.1fx%d=%dKB/s\n", speed, static_cast<int>(unit),
        static_cast<int>(speed * unit));
    // A BD-RE and a DVD+RW hold one grown session, complete once written;
    // a BD-R and a DVD+R a session per write, open until the disc is closed.
    bool sessions = d.medium == Medium::BdR || d.medium == Medium::DvdR;
    auto next = d.nextWritable();
    const char *status = d.blank() ? "blank" : (sessions && next) ? "appendable" : "complete";
    int sessionCount = d.sessionCount();
    out("DISC INFORMATION:\n");
    out(" Disc status:           %s\n", status);
    out(" Number of Sessions:    %d\n", sessionCount + (d.blank() || (sessions && next) ? 1 : 0));
    out(" State of Last Session: %s\n", d.blank() || (sessions && next) ? "empty" : "complete");
    // A blank or appendable disc counts one empty track beyond the recorded ones: two tracks on an
    // open BD-R give 3, and the last block below describes that third one.
    int tracks = static_cast<int>(d.tracks.size()) + (d.blank() || (sessions && next) ? 1 : 0);
    out(" \"Next\" Track:          %d\n", tracks);
    out(" Number of Tracks:      %d\n", tracks);
    int number = 0;
    for (const Track &t : d.tracks) {
        out("READ TRACK INFORMATION[#%d]:\n", ++number);
        out(" Track State:           complete\n");
        out(" Track Start Address:   %lld*2KB\n", static_cast<long long>(t.start));
        out(" Free Blocks:           0*2KB\n");
        out(" Track Size:            %lld*2KB\n", static_cast<long long>(t.size));
    }
    if (d.blank() || (sessions && next)) {
        // Dereferencing next is sound here: a disc that isn't blank enters this branch only when
        // next holds a value.
        int64_t start = d.blank() ? 0 : *next;
        out("READ TRACK INFORMATION[#%d]:\n", ++number);
        out(" Track State:           %s\n", d.blank() ? "blank" : "invisible incremental");
        out(" Track Start Address:   %lld*2KB\n", static_cast<long long>(start));
        out(" Free Blocks:           %lld*2KB\n", static_cast<long long>(d.capacity - start));
        out(" Track Size:            %lld*2KB\n", static_cast<long long>(d.capacity - start));
    }
    // A formatted rewritable disc reads as large as it is; a write-once one
    // as far as it is written.
    int64_t readable = d.erasable() ? d.capacity : d.dataEnd();
    // The cast comes before the multiplication, so the byte count is computed in unsigned 64-bit
    // arithmetic.
    out("READ CAPACITY:          %lld*2048=%llu\n", static_cast<long long>(readable),
        static_cast<unsigned long long>(readable) * 2048ULL);
    return 0;
}

}  // namespace

int dvdMediainfoMain(int argc, char **argv) {
    if (geteuid() != getuid()) {
        // The group must go first: once setuid has given up root, setgid may no longer be
        // permitted.
        if (setgid(getgid()) != 0 || setuid(getuid()) != 0) return fatalStart(EPERM);
    }
    // Line buffering sends each finished line out at once, so report lines stay ahead of a later
    // message on the unbuffered standard error, even through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return run(argc, argv);
    } catch (const Error &e) {
        std::fprintf(stderr, ":-( %s\n", e.what());
        return 1;
    }
}

}  // namespace vdrive
