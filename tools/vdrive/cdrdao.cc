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

// cdrdao prints everything on standard error.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

struct Failed {};

[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal(const char *fmt, ...) {
    std::fputs("ERROR: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    throw Failed{};
}

void usage() {
    say("\nUsage: cdrdao <command> [options] [toc-file]\n"
        "command:\n"
        "  copy       - copies CD\n"
        "\n"
        "Options for 'copy':\n"
        "  --device [proto:]{<x,y,z>|device} - sets SCSI device of CD-writer\n"
        "  --source-device {<x,y,z>|device}  - sets SCSI device of CD-ROM reader\n"
        "  --driver <id>           - force usage of specified driver\n"
        "  --source-driver <id>    - force usage of specified driver for source device\n"
        "  --simulate              - just perform a copy simulation\n"
        "  --speed <writing-speed> - selects writing speed\n"
        "  --on-the-fly            - perform on-the-fly copy, no image file is created\n"
        "  --buffers #             - sets fifo buffer size (min. 10)\n"
        "  --eject                 - ejects cd after writing or simulation\n"
        "  -n                      - no pause before writing\n"
        "  -v #                    - sets verbose level\n");
}

struct Options {
    bool onTheFly = false, noPause = false, simulate = false, eject = false;
    int speed = 0;
    std::string device, sourceDevice, driver, sourceDriver;
};

bool number(const std::string &s, int &out) {
    char *end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || v < 0 || v > 100000) return false;
    out = static_cast<int>(v);
    return true;
}

Options parse(int argc, char **argv) {
    if (argc < 2) {
        usage();
        throw Failed{};
    }
    std::string command = argv[1];
    if (command != "copy") {
        say("Illegal command: %s\n", command.c_str());
        usage();
        throw Failed{};
    }
    Options o;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                say("Missing argument after: %s\n", a.c_str());
                usage();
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
            if (!number(v, n)) {
                say("Illegal argument for %s: %s\n", a.c_str(), v.c_str());
                throw Failed{};
            }
            if (a == "--speed") o.speed = n;
        } else {
            say("Illegal option: %s\n", a.c_str());
            usage();
            throw Failed{};
        }
    }
    if (o.device.empty() || o.sourceDevice.empty()) {
        say("Please specify the source and destination device.\n");
        throw Failed{};
    }
    return o;
}

std::string msf(int64_t blocks) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld(%6lld)",
                  static_cast<long long>(blocks / 4500), static_cast<long long>(blocks / 75 % 60),
                  static_cast<long long>(blocks % 75), static_cast<long long>(blocks));
    return buf;
}

void printToc(const Drive &d) {
    say("Track   Mode    Flags  Start                Length\n");
    say("------------------------------------------------------------\n");
    for (size_t i = 0; i < d.tracks.size(); ++i) {
        const Track &t = d.tracks[i];
        say("%2zu      %-5s   %d      %s     %s\n", i + 1, t.audio ? "AUDIO" : "DATA",
            t.audio ? 0 : 4, msf(t.start).c_str(), msf(t.size).c_str());
    }
    const Track &last = d.tracks.back();
    say("Leadout %-5s   %d      %s\n", last.audio ? "AUDIO" : "DATA", last.audio ? 0 : 4,
        msf(d.dataEnd()).c_str());
    say("\n");
}

Address deviceOf(const StateDir &dir, const std::string &text) {
    auto a = resolveDevice(dir, text);
    if (!a || !dir.find(*a)) fatal("Cannot open SCSI device '%s'.", text.c_str());
    return *a;
}

void identify(const Drive &d) {
    say("%s: %-8.8s %-16.16s Rev: %-4.4s\n", d.addr.text().c_str(), d.vendor.c_str(),
        d.product.c_str(), d.revision.c_str());
}

int64_t mb(int64_t bytes) {
    return bytes / (1024 * 1024);
}

int copy(const StateDir &dir, const Options &o) {
    Address from = deviceOf(dir, o.sourceDevice);
    Address to = deviceOf(dir, o.device);
    if (from == to) fatal("Source and destination device are the same.");
    FileLock busy(dir.busyPath(to), false);
    if (!busy.held()) fatal("Device '%s' is busy.", o.device.c_str());

    Drive source = [&] {
        auto lock = dir.lock();
        return dir.get(from);
    }();
    Drive writer = [&] {
        auto lock = dir.lock();
        return dir.get(to);
    }();
    say("Cdrdao version 1.2.4\n\n");
    identify(source);
    say("Using driver: Generic SCSI-3/MMC (raw writing) - Version 2.0 (options 0x0000)\n\n");
    identify(writer);
    say("Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)\n\n");
    if (!writer.isWriter()) fatal("Device '%s' is not a CD recorder.", o.device.c_str());
    if (source.trayOpen || !source.hasMedium() || source.tracks.empty())
        fatal("Unit not ready, giving up.");
    if (writer.trayOpen || !writer.hasMedium()) fatal("Unit not ready, giving up.");
    if (writer.dvdMedium()) fatal("Inserted disk is not a CD.");

    printToc(source);
    if (!writer.blank()) fatal("Medium in recorder is not empty.");
    if (source.dataEnd() > writer.capacity) fatal("Length of toc exceeds capacity of CD-R.");

    int64_t total = 0;
    for (const Track &t : source.tracks)
        total += t.size * (t.audio ? kAudioBlockSize : kDataBlockSize);
    say("Starting on-the-fly copy at speed %d in %s mode...\n", o.speed > 0 ? o.speed : 8,
        o.simulate ? "simulation" : "write");
    say("\n");

    std::string image = dir.imagePath(writer);
    double rate = 75.0 * writer.speed;  // blocks a second; 0: unpaced
    auto t0 = std::chrono::steady_clock::now();
    int64_t doneBytes = 0, pacedBlocks = 0;
    int64_t reported = -1;
    auto progress = [&](bool force) {
        int64_t now = mb(doneBytes);
        if (now == reported && !force) return;
        reported = now;
        say("Wrote %lld of %lld MB (Buffer %3d%%).\r", static_cast<long long>(now),
            static_cast<long long>(mb(total)), 100);
    };
    std::vector<char> buf(512 * kAudioBlockSize);
    for (size_t i = 0; i < source.tracks.size(); ++i) {
        const Track &t = source.tracks[i];
        int number = static_cast<int>(i) + 1;
        int blockSize = t.audio ? kAudioBlockSize : kDataBlockSize;
        say("Writing track %02d (mode %s)...\n", number, t.audio ? "AUDIO/AUDIO" : "MODE1/MODE1");
        std::string inPath = t.audio ? dir.audioPath(from, number) : source.master;
        int in = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) fatal("Cannot read track %d of the source: %s", number, std::strerror(errno));
        int out = -1;
        if (!o.simulate) {
            std::string outPath = t.audio ? dir.audioPath(to, number) : image;
            out =
                open(outPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (t.audio ? O_TRUNC : 0), 0666);
            if (out < 0) {
                close(in);
                fatal("Cannot open '%s': %s", outPath.c_str(), std::strerror(errno));
            }
        }
        int64_t inBase = t.audio ? 0 : t.start * kDataBlockSize;
        int64_t outBase = inBase;
        int64_t bytes = t.size * blockSize;
        for (int64_t at = 0; at < bytes;) {
            size_t want = static_cast<size_t>(std::min<int64_t>(
                static_cast<int64_t>(buf.size()) / blockSize * blockSize, bytes - at));
            ssize_t got = pread(in, buf.data(), want, inBase + at);
            if (got < 0) {
                close(in);
                if (out >= 0) close(out);
                fatal("Read error on the source at byte %lld.", static_cast<long long>(at));
            }
            // A master image may end before its last block does.
            std::fill(buf.begin() + got, buf.begin() + static_cast<ptrdiff_t>(want), 0);
            if (out >= 0 &&
                pwrite(out, buf.data(), want, outBase + at) != static_cast<ssize_t>(want)) {
                close(in);
                close(out);
                fatal("Write error on the recorder: %s", std::strerror(errno));
            }
            at += static_cast<int64_t>(want);
            doneBytes += static_cast<int64_t>(want);
            pacedBlocks += static_cast<int64_t>(want) / blockSize;
            if (rate > 0)
                std::this_thread::sleep_until(
                    t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(pacedBlocks / rate)));
            progress(false);
        }
        close(in);
        if (out >= 0) close(out);
    }
    progress(true);
    say("\n");
    if (!o.simulate) {
        auto lock = dir.lock();
        Drive n = dir.get(to);
        n.tracks = source.tracks;
        for (Track &t : n.tracks) t.session = 1;
        n.closed = true;
        if (n.faultCorrupt) {
            const Track &first = n.tracks.front();
            corruptTrack(dir, n, first, 1);
            n.faultCorrupt = false;
        }
        if (o.eject) n.setTray(true);
        dir.save(n);
    }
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
        if (setgid(getgid()) != 0 || setuid(getuid()) != 0) {
            say("ERROR: Cannot drop privileges: %s\n", std::strerror(errno));
            return 1;
        }
    }
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    try {
        Options o = parse(argc, argv);
        if (!o.onTheFly) fatal("This copy needs --on-the-fly: it keeps no image file.");
        StateDir dir = StateDir::fromEnv();
        return copy(dir, o);
    } catch (const Failed &) {
        return 1;
    } catch (const Error &e) {
        say("ERROR: %s\n", e.what());
        return 1;
    }
}

}  // namespace vdrive
