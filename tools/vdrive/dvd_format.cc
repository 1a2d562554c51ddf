// The dvd+rw-format stand-in: formats the emulated DVD+RW, which leaves it
// blank, and shows its progress as dvd+rw-format 7.1 does.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "state.h"
#include "vdrive.h"

namespace vdrive {

namespace {

// Progress steps of a format, and how long it takes at speed 1.
constexpr int kSteps = 40;
constexpr double kSecondsAt1x = 8.0;

int run(int argc, char **argv) {
    // dvd+rw-format 7.1's banner, its plus-minus sign in Latin-1 as it prints it.
    say("* BD/DVD\xb1RW/-RAM format utility by <appro@fy.chalmers.se>, version 7.1.\n");
    bool gui = false;
    std::string device;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-gui") {
            gui = true;
        } else if (a[0] == '-') {
            // -force, -lead-out and the rest: the emulated disc is formatted
            // whatever it holds, and dvd+rw-format passes over options it
            // does not know.
        } else {
            device = a;
        }
    }
    // dvd+rw-format 7.1 exits with status 0 after its usage and after a
    // device it cannot open: only its words tell the failure.
    if (device.empty()) {
        say("- usage: dvd+rw-format [-force[=full]] [-lead-out|-blank[=full]]\n"
            "         [-ssa[=none|default|max|XXXm]] /dev/dvd\n");
        return 0;
    }
    auto cannotOpen = [&](int error) {
        say(":-( unable to open(\"%s\"): %s\n", device.c_str(), std::strerror(error));
        return 0;
    };
    const char *env = std::getenv("VDRIVE_DIR");
    if (env == nullptr || *env == '\0') return cannotOpen(ENOENT);
    StateDir dir(env);
    auto addr = resolveDevice(dir, device);
    if (!addr || !dir.find(*addr)) return cannotOpen(ENOENT);
    FileLock busy(dir.busyPath(*addr), false);
    if (!busy.held()) return cannotOpen(EBUSY);
    Drive d = dir.get(*addr);
    if (d.trayOpen || !d.hasMedium() || d.faultNoMedium) return cannotOpen(ENOMEDIUM);
    if (d.medium != Medium::DvdRw && d.medium != Medium::BdRe) {
        say(":-( mounted media doesn't appear to be DVD\xb1RW, DVD-RAM or Blu-ray\n");
        return fatalStart(EMEDIUMTYPE);
    }
    say("* %.1fGB %s media detected.\n", static_cast<double>(d.capacity) * kDataBlockSize / 1e9,
        d.medium == Medium::BdRe ? "BD" : "DVD+RW");
    double stepSeconds = d.speed > 0 ? kSecondsAt1x / d.speed / kSteps : 0;
    static const char kSpinner[] = "|/-\\";
    // Without -gui the percentage is redrawn in place after "formatting .".
    if (!gui) say("* formatting .");
    std::string shown = ".";
    for (int step = 0; step <= kSteps; ++step) {
        if (stepSeconds > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(stepSeconds));
        double percent = 100.0 * step / kSteps;
        char text[32];
        if (gui) {
            say("* formatting %.1f%%\n", percent);
            continue;
        }
        std::snprintf(text, sizeof text, "%.1f%% %c", percent, kSpinner[step % 4]);
        say("%s%s", std::string(shown.size(), '\b').c_str(), text);
        shown = text;
    }
    if (!gui) say("\n");
    auto lock = dir.lock();
    Drive n = dir.get(*addr);
    n.tracks.clear();
    n.closed = false;
    if (n.bdMedium()) n.formatted = true;
    dir.save(n);
    dir.discardMediaFiles(*addr);
    FILE *img = std::fopen(dir.imagePath(n).c_str(), "w");
    if (img) std::fclose(img);
    return 0;
}

}  // namespace

int dvdFormatMain(int argc, char **argv) {
    if (geteuid() != getuid()) {
        if (setgid(getgid()) != 0 || setuid(getuid()) != 0) return fatalStart(EPERM);
    }
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    try {
        return run(argc, argv);
    } catch (const Error &e) {
        say(":-( %s\n", e.what());
        return 1;
    }
}

}  // namespace vdrive
