// The growisofs stand-in: runs the real genisoimage as growisofs 7.1 does,
// writes its image (or an image file, or zeros) into the emulated DVD at the
// block where the session belongs, and prints what growisofs prints.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

extern char **environ;

namespace vdrive {

namespace {

// What one DVD speed unit moves: 1385 KB a second; a BD unit 4495 KB.
constexpr double kBlocksPerSecondAt1x = 676.25;
constexpr double kBdBlocksPerSecondAt1x = 2247.5;
constexpr int64_t kChunkBlocks = 512;

struct Exit {
    int status;
};

struct Options {
    bool version = false;
    bool append = false;  // -M, else -Z
    bool haveTarget = false;
    std::string device;
    std::string image;  // DEV=IMAGE
    bool dryRun = false;
    // -dvd-compat: a write-once disc is closed after the session.
    bool closeDisc = false;
    // -use-the-force-luke=spare:none: a blank BD is written without the
    // spare areas growisofs would format first.
    bool noSpare = false;
    std::vector<std::string> mkisofs;
};

Options parseArgs(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-version" || a == "--version") {
            o.version = true;
        } else if (a.rfind("-Z", 0) == 0 || a.rfind("-M", 0) == 0) {
            o.append = a[1] == 'M';
            std::string target = a.size() > 2 ? a.substr(2) : "";
            if (target.empty()) {
                if (i + 1 >= argc) {
                    say("- no target specified\n");
                    throw Exit{fatalStart(EINVAL)};
                }
                target = argv[++i];
            }
            size_t eq = target.find('=');
            if (eq != std::string::npos) {
                o.image = target.substr(eq + 1);
                target = target.substr(0, eq);
            }
            o.device = target;
            o.haveTarget = true;
        } else if (a.rfind("-use-the-force-luke", 0) == 0) {
            // The emulated disc is overwritten without asking in any case.
            if (a.find("spare:none") != std::string::npos) o.noSpare = true;
        } else if (a == "-dry-run") {
            o.dryRun = true;
        } else if (a == "-dvd-compat") {
            o.closeDisc = true;
        } else if (a == "-overburn" || a.rfind("-speed=", 0) == 0) {
        } else {
            // -dvd-video and everything unknown belong to mkisofs.
            o.mkisofs.push_back(a);
        }
    }
    return o;
}

bool allZero(const char *p, size_t n) {
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

uint32_t le32(const unsigned char *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put733(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
        p[7 - i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

std::string joined(const std::vector<std::string> &words) {
    std::string s;
    for (const auto &w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

// A child with its standard output on a pipe of ours; standard error stays
// ours, as growisofs leaves mkisofs's messages where its own go.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child spawnWithPipe(const std::vector<std::string> &argv, bool quiet) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        say(":-( unable to pipe: %s\n", std::strerror(errno));
        throw Exit{fatalStart(errno)};
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    Child c;
    int r = posix_spawnp(&c.pid, a[0], &fa, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (r != 0) {
        close(fds[0]);
        say(":-( unable to execute %s: %s\n", argv[0].c_str(), std::strerror(r));
        throw Exit{fatalStart(r)};
    }
    c.out = fds[0];
    return c;
}

int waitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Writer {
  public:
    Writer(const StateDir &dir, const Drive &drive, const Options &o)
        : dir_(dir), drive_(drive), opt_(o) {}

    int run() {
        Drive d = drive_;
        int64_t next = 0;
        // Where the session before begins: genisoimage reads its volume
        // descriptors there. A DVD+RW and a BD-RE hold one grown session.
        int64_t previous = 16;
        bool sessions = d.medium == Medium::BdR;
        if (sessions && !d.blank() && (d.closed || !opt_.append)) refuseNewSession(d);
        if (opt_.append) next = appendOffset(d);
        if (opt_.append && sessions) previous = d.lastSessionStart();

        Source src;
        src.zeros = opt_.image == "/dev/zero";
        if (!opt_.image.empty())
            openImage(src, d, next);
        else
            planMkisofs(src, previous, next);
        if (opt_.dryRun) return 0;
        Child mkisofs;
        if (src.fd < 0 && !src.zeros) mkisofs = startMkisofs(src);
        preformatBlankBD(d, src.zeros);
        if (next + src.blocks > d.capacity) {
            say(":-( %s: %lld blocks are free, %lld to be written!\n", opt_.device.c_str(),
                static_cast<long long>(d.capacity - next), static_cast<long long>(src.blocks));
            if (mkisofs.pid > 0) {
                kill(mkisofs.pid, SIGTERM);
                close(src.fd);
                waitChild(mkisofs.pid);
            }
            throw Exit{fatalStart(ENOSPC)};
        }

        std::optional<Fault> failure = takeFault();
        int64_t written = 0;
        bool ok = copy(d, src.fd, src.zeros, next, src.blocks, failure, written);
        if (src.fd >= 0) close(src.fd);
        if (mkisofs.pid > 0 && !collectMkisofs(mkisofs, src.program, ok)) return 1;
        if (!ok) return EIO;
        finish(next, written, src.zeros);
        return 0;
    }

  private:
    // Where the session's data comes from: an image file, /dev/zero, or
    // mkisofs (program, argv) writing into a pipe.
    struct Source {
        std::string program;
        std::vector<std::string> argv;
        int64_t blocks = 0;  // of the session; 0 while unknown
        bool zeros = false;
        int fd = -1;
    };

    // A write-once disc takes no new start, and nothing after it was closed.
    [[noreturn]] void refuseNewSession(const Drive &d) {
        if (d.closed)
            say(":-( media is not appendable\n");
        else
            say("FATAL: %s already carries isofs!\n", opt_.device.c_str());
        throw Exit{fatalStart(EMEDIUMTYPE)};
    }

    // -Z DEVICE=IMAGE: the image file opened and sized, or /dev/zero up to
    // the end of the disc.
    void openImage(Source &src, const Drive &d, int64_t next) {
        if (src.zeros) {
            src.blocks = d.capacity - next;
        } else {
            src.fd = open(opt_.image.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st;
            if (src.fd < 0 || fstat(src.fd, &st) != 0) {
                say(":-( unable to open64(\"%s\",O_RDONLY): %s\n", opt_.image.c_str(),
                    std::strerror(errno));
                throw Exit{fatalStart(errno)};
            }
            src.blocks = (st.st_size + kDataBlockSize - 1) / kDataBlockSize;
        }
        say("Executing 'builtin_dd if=%s of=%s obs=32k seek=%lld'\n", opt_.image.c_str(),
            opt_.device.c_str(), static_cast<long long>(next / 16));
    }

    // The mkisofs command that makes the session, appended after the
    // session at previous when growing the disc.
    void planMkisofs(Source &src, int64_t previous, int64_t next) {
        if (opt_.mkisofs.empty()) {
            say("- no mkisofs options specified\n");
            throw Exit{fatalStart(EINVAL)};
        }
        if (std::find(opt_.mkisofs.begin(), opt_.mkisofs.end(), "-o") != opt_.mkisofs.end()) {
            say(":-( -o is not allowed: the image goes to %s\n", opt_.device.c_str());
            throw Exit{fatalStart(EINVAL)};
        }
        // Debian's growisofs reads GENISOIMAGE, not upstream's MKISOFS.
        const char *env = std::getenv("GENISOIMAGE");
        src.program = env && *env ? env : "genisoimage";
        if (opt_.append)
            src.argv = {"-C", std::to_string(previous) + "," + std::to_string(next), "-M",
                        opt_.device};
        src.argv.insert(src.argv.end(), opt_.mkisofs.begin(), opt_.mkisofs.end());
        say("Executing '%s %s | builtin_dd of=%s obs=32k seek=%lld'\n", src.program.c_str(),
            joined(src.argv).c_str(), opt_.device.c_str(), static_cast<long long>(next / 16));
    }

    // mkisofs started on its pipe. As growisofs 7.1 does (it never runs
    // -print-size), the session's size comes from the primary volume
    // descriptor at the head of the image, its volume space size.
    Child startMkisofs(Source &src) {
        src.argv.insert(src.argv.begin(), src.program);
        Child mkisofs = spawnWithPipe(src.argv, false);
        src.fd = mkisofs.out;
        head_.resize(17 * kDataBlockSize);
        size_t got = 0;
        bool read = readFully(src.fd, head_.data(), head_.size(), got);
        head_.resize(got);
        const auto *pvd =
            reinterpret_cast<const unsigned char *>(head_.data()) + 16 * kDataBlockSize;
        if (!read || got < 17 * kDataBlockSize || std::memcmp(pvd, "\1CD001\1", 7) != 0) {
            close(src.fd);
            int status = waitChild(mkisofs.pid);
            say(":-( %s has failed: %d\n", src.program.c_str(), status);
            throw Exit{1};
        }
        src.blocks = le32(pvd + 80);
        return mkisofs;
    }

    // What the image's head, read to learn its size, still holds, then
    // what comes from the pipe.
    bool readSome(int fd, char *buf, size_t n, size_t &got) {
        size_t fromHead = std::min(n, head_.size() - headUsed_);
        std::memcpy(buf, head_.data() + headUsed_, fromHead);
        headUsed_ += fromHead;
        size_t more = 0;
        bool ok = fromHead == n || readFully(fd, buf + fromHead, n - fromHead, more);
        got = fromHead + more;
        return ok;
    }

    // A blank BD gets its spare areas first (a BD-RE must be formatted at
    // all); only a BD-R can do without.
    void preformatBlankBD(Drive &d, bool zeros) {
        if (!d.bdMedium() || !d.blank() || d.formatted || zeros) return;
        if (d.medium != Medium::BdRe && opt_.noSpare) return;
        say("%s: pre-formatting blank %s for %.1fGB...\n", opt_.device.c_str(),
            d.medium == Medium::BdR ? "BD-R" : "BD-RE",
            static_cast<double>(d.capacity) * kDataBlockSize / 1e9);
        d.formatted = true;
        formatted_ = true;
    }

    // Waits for mkisofs, ended first when the write failed; false when it
    // failed a write that went well.
    bool collectMkisofs(const Child &mkisofs, const std::string &program, bool ok) {
        if (!ok) kill(mkisofs.pid, SIGTERM);
        int status = waitChild(mkisofs.pid);
        if (ok && status != 0) {
            say(":-( %s has failed: %d\n", program.c_str(), status);
            return false;
        }
        return true;
    }

    // Where an appended session starts: after the file system on the disc,
    // on the next ECC block (on a BD-R, after the last session's).
    int64_t appendOffset(const Drive &d) {
        unsigned char pvd[kDataBlockSize];
        int fd = open(dir_.imagePath(d).c_str(), O_RDONLY | O_CLOEXEC);
        int64_t at = d.medium == Medium::BdR ? d.lastSessionStart() : 0;
        bool iso = fd >= 0 && pread(fd, pvd, sizeof pvd, (at + 16) * kDataBlockSize) ==
                                  static_cast<ssize_t>(sizeof pvd);
        if (fd >= 0) close(fd);
        iso = iso && std::memcmp(pvd, "\1CD001\1", 7) == 0;
        if (d.blank() || !iso) {
            say(":-( %s doesn't look like isofs...\n", opt_.device.c_str());
            throw Exit{fatalStart(EMEDIUMTYPE)};
        }
        if (d.medium == Medium::BdR) return *d.nextWritable();
        return (static_cast<int64_t>(le32(pvd + 80)) + 15) / 16 * 16;
    }

    // The failure an injected fault makes of this write, if any: a write
    // error is used up by the write it breaks, half-way through; a disc this
    // writer cannot write refuses the first block.
    struct Fault {
        int key, code, qual, error;
        bool atStart;
    };
    std::optional<Fault> takeFault() {
        auto lock = dir_.lock();
        Drive d = dir_.get(drive_.addr);
        if (d.faultHighSpeed) return Fault{5, 0x30, 0x05, EMEDIUMTYPE, true};
        if (!d.faultWrite) return std::nullopt;
        Fault f{d.faultKey, d.faultCode, d.faultQual, EIO, false};
        d.faultWrite = false;
        dir_.save(d);
        return f;
    }

    double unitBlocks() const {
        return drive_.bdMedium() ? kBdBlocksPerSecondAt1x : kBlocksPerSecondAt1x;
    }

    void progress(long long done, long long total, std::chrono::steady_clock::time_point t0,
                  bool first) {
        double percent = total > 0 ? 100.0 * done / total : 100.0;
        if (first) {
            say("%11lld/%lld (%4.1f%%) @0x, remaining ??:?? RBU 100.0%% UBU   0.0%%\n", done, total,
                percent);
            return;
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double rate = secs > 0 ? done / secs : 0;
        double speed = rate / (unitBlocks() * kDataBlockSize);
        int remaining = rate > 0 ? static_cast<int>((total - done) / rate) : 0;
        say("%11lld/%lld (%4.1f%%) @%.1fx, remaining %d:%02d RBU 100.0%% UBU  99.8%%\n", done,
            total, percent, speed, remaining / 60, remaining % 60);
    }

    bool copy(const Drive &d, int source, bool zeros, int64_t next, int64_t blocks,
              const std::optional<Fault> &failure, int64_t &written) {
        int img = open(dir_.imagePath(d).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (img < 0) {
            say(":-( unable to open64(\"%s\",O_RDWR): %s\n", opt_.device.c_str(),
                std::strerror(errno));
            throw Exit{fatalStart(errno)};
        }
        long long total = blocks * kDataBlockSize;
        int64_t failAt = !failure ? -1 : failure->atStart ? 0 : blocks / 2;
        double rate = unitBlocks() * d.speed;
        auto t0 = std::chrono::steady_clock::now();
        std::vector<char> buf(static_cast<size_t>(kChunkBlocks * kDataBlockSize), 0);
        int lastPercent = -1;
        progress(0, total, t0, true);
        bool ok = true;
        while (written < blocks) {
            int64_t want = std::min<int64_t>(kChunkBlocks, blocks - written);
            if (failAt >= 0 && written + want > failAt) want = failAt - written;
            size_t got = static_cast<size_t>(want * kDataBlockSize);
            if (!zeros && want > 0) {
                if (!readSome(source, buf.data(), got, got)) {
                    say(":-( read error: %s\n", std::strerror(errno));
                    ok = false;
                    break;
                }
                if (got == 0) break;
                std::fill(buf.begin() + static_cast<ptrdiff_t>(got),
                          buf.begin() + static_cast<ptrdiff_t>((got + kDataBlockSize - 1) /
                                                               kDataBlockSize * kDataBlockSize),
                          0);
            }
            int64_t n = static_cast<int64_t>((got + kDataBlockSize - 1) / kDataBlockSize);
            size_t len = static_cast<size_t>(n * kDataBlockSize);
            // Zeros stay holes: a disc image costs only the data on it.
            if (!zeros && !allZero(buf.data(), len) &&
                pwrite(img, buf.data(), len, (next + written) * kDataBlockSize) !=
                    static_cast<ssize_t>(len)) {
                say(":-( write failed: %s\n", std::strerror(errno));
                ok = false;
                break;
            }
            written += n;
            if (rate > 0)
                std::this_thread::sleep_until(
                    t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(written / rate)));
            if (written == failAt) {
                say(":-[ WRITE@LBA=%llxh failed with SK=%Xh/ASC=%02Xh/ACQ=%02Xh]: %s\n",
                    static_cast<unsigned long long>(next + written), failure->key, failure->code,
                    failure->qual, std::strerror(failure->error));
                ok = false;
                break;
            }
            int percent = total > 0 ? static_cast<int>(written * 100 / blocks) : 100;
            if (percent != lastPercent) {
                lastPercent = percent;
                progress(written * kDataBlockSize, total, t0, false);
            }
            if (n < want) break;
        }
        // The disc reads as long as what is on it, holes included.
        struct stat st;
        int64_t end = (next + written) * kDataBlockSize;
        if (ok && !zeros && fstat(img, &st) == 0 && st.st_size < end && ftruncate(img, end) != 0) {
            say(":-( write failed: %s\n", std::strerror(errno));
            ok = false;
        }
        if (ok && opt_.append && d.medium != Medium::BdR) adoptSession(img, next, written);
        close(img);
        if (ok) {
            double secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            double kbps = secs > 0 ? written * 2.0 / secs : 0;
            say("builtin_dd: %lld*2KB out @ average %.1fx%dKBps\n", static_cast<long long>(written),
                kbps / (unitBlocks() * 2), static_cast<int>(kbps));
        }
        return ok;
    }

    // A DVD+RW has one session: the new one's volume descriptors replace
    // the old ones at block 16, with the volume grown over both.
    void adoptSession(int img, int64_t next, int64_t blocks) {
        unsigned char vd[kDataBlockSize];
        for (int64_t i = 16; i < 16 + 32; ++i) {
            if (pread(img, vd, sizeof vd, (next + i) * kDataBlockSize) !=
                static_cast<ssize_t>(sizeof vd))
                return;
            if (std::memcmp(vd + 1, "CD001", 5) != 0) return;
            if (vd[0] == 1 || vd[0] == 2) put733(vd + 80, static_cast<uint32_t>(next + blocks));
            if (pwrite(img, vd, sizeof vd, i * kDataBlockSize) != static_cast<ssize_t>(sizeof vd))
                return;
            if (vd[0] == 255) return;
        }
    }

    void finish(int64_t next, int64_t written, bool zeros) {
        say("%s: flushing cache\n", opt_.device.c_str());
        if (drive_.medium == Medium::BdR) {
            say("%s: closing track\n", opt_.device.c_str());
            say("%s: closing %s\n", opt_.device.c_str(), opt_.closeDisc ? "disc" : "session");
        } else if (drive_.medium != Medium::BdRe) {
            say("%s: writing lead-out\n", opt_.device.c_str());
        }
        auto lock = dir_.lock();
        Drive n = dir_.get(drive_.addr);
        if (formatted_) n.formatted = true;
        if (n.medium == Medium::BdR) {
            // A session of its own after the ones before.
            n.tracks.push_back(Track{next, written, false, n.sessionCount() + 1});
            n.closed = opt_.closeDisc;
        } else {
            n.tracks.clear();
            n.closed = false;
            if (zeros) {
                // A disc of zeros is a blank one.
                if (truncate(dir_.imagePath(n).c_str(), 0) != 0)
                    throw Error("cannot truncate " + dir_.imagePath(n) + ": " +
                                std::strerror(errno));
            } else {
                n.tracks.push_back(Track{0, next + written, false, 1});
            }
        }
        // A disc damaged by its write: a byte of what was written flips.
        if (n.faultCorrupt && !zeros && !n.tracks.empty()) {
            n.faultCorrupt = false;
            corruptTrack(dir_, n, n.tracks.back(), static_cast<int>(n.tracks.size()));
        }
        dir_.save(n);
    }

    const StateDir &dir_;
    Drive drive_;
    const Options &opt_;
    bool formatted_ = false;
    std::string head_;
    size_t headUsed_ = 0;
};

int run(int argc, char **argv) {
    Options o = parseArgs(argc, argv);
    if (o.version) {
        // growisofs 7.1 prints its version on standard output.
        std::printf(
            "* growisofs by <appro@fy.chalmers.se>, version 7.1,\n"
            "  front-ending to genisoimage: genisoimage 1.1.11 (Linux)\n");
        return 0;
    }
    if (!o.haveTarget) {
        say("growisofs: previous \"session\" device is not specified, do use -M or -Z option\n");
        return fatalStart(EINVAL);
    }
    auto cannotOpen = [&](int error) {
        say(":-( unable to open64(\"%s\",O_RDONLY): %s\n", o.device.c_str(), std::strerror(error));
        return fatalStart(error);
    };
    // -Z DEV=FILE names no device growisofs can open: it takes the whole
    // text for one and says so in other words.
    auto missing = [&]() {
        if (o.image.empty()) return cannotOpen(ENOENT);
        say(":-( \"%s=%s\": unexpected errno:%s\n", o.device.c_str(), o.image.c_str(),
            std::strerror(ENOENT));
        return fatalStart(ENOENT);
    };
    const char *env = std::getenv("VDRIVE_DIR");
    if (env == nullptr || *env == '\0') return missing();
    StateDir dir(env);
    auto addr = resolveDevice(dir, o.device);
    if (!addr || !dir.find(*addr)) return missing();
    FileLock busy(dir.busyPath(*addr), false);
    if (!busy.held()) return cannotOpen(EBUSY);
    Drive d = dir.get(*addr);
    if (d.trayOpen || !d.hasMedium() || d.faultNoMedium) return cannotOpen(ENOMEDIUM);
    if (!d.growisofsMedium()) {
        say(":-( %s: media is not recognized as recordable DVD: %X\n", o.device.c_str(),
            d.medium == Medium::Master ? 8 : 9);
        return fatalStart(EMEDIUMTYPE);
    }
    return Writer(dir, d, o).run();
}

}  // namespace

int growisofsMain(int argc, char **argv) {
    if (geteuid() != getuid()) {
        if (setgid(getgid()) != 0 || setuid(getuid()) != 0) return fatalStart(EPERM);
    }
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    try {
        return run(argc, argv);
    } catch (const Exit &e) {
        return e.status;
    } catch (const Error &e) {
        say(":-( %s\n", e.what());
        return 1;
    }
}

}  // namespace vdrive
