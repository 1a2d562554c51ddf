// BSTverify: compares a written disc with what was meant to be on it: a
// directory tree with the disc's ISO 9660 file system, or an image file or a
// master's raw device with the disc's bytes.
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "iso9660.h"

namespace bstverify {

namespace {

// Reads this large keep the comparison as fast as the disc and the cache
// deliver; small reads would make the system calls what it measures.
constexpr size_t kChunk = 1 << 20;
constexpr int64_t kMegabyte = 1 << 20;
constexpr int kMaxDepth = 256;

const char kUsage[] =
    "NAME\n"
    "    BSTverify - compare a written disc with its source\n"
    "\n"
    "SYNOPSIS\n"
    "    BSTverify [maxSpeed=N] [defaults=DIR] SOURCE DEVICE\n"
    "    BSTverify -h\n"
    "\n"
    "DESCRIPTION\n"
    "    Reads the disc in DEVICE (a CD or DVD drive's raw device, or an image\n"
    "    of a disc) and compares it with SOURCE:\n"
    "\n"
    "    a directory   the disc's ISO 9660 file system must hold the same\n"
    "                  names, and every file the same bytes. The names are the\n"
    "                  Rock Ridge names where the disc has them, else the\n"
    "                  Joliet names, else the ISO 9660 names as genisoimage\n"
    "                  makes them, read in the character set of the locale.\n"
    "                  A multi-session disc is read in its last session; the\n"
    "                  files it carries over from earlier sessions are not\n"
    "                  counted as extra;\n"
    "    a file        an image: the disc's first bytes must be the image's;\n"
    "    a device      a master disc: the disc must hold its ISO 9660 volume.\n"
    "\n"
    "    maxSpeed=N    asks the drive to read at N-fold speed at most.\n"
    "    defaults=DIR  with a directory SOURCE: the entries of DIR are expected\n"
    "                  at the root of the disc as well, and compared as the\n"
    "                  source's own are, the way genisoimage puts them there\n"
    "                  when it is given both directories. A directory that both\n"
    "                  have is one directory with the entries of both; a file\n"
    "                  that both have, or a file in one where the other has a\n"
    "                  directory, is a difference, since the disc can hold only\n"
    "                  one of them.\n"
    "\n"
    "OUTPUT\n"
    "    The megabytes compared so far, each count a bare number on a line of\n"
    "    its own, at least every megabyte and at the end; a line beginning\n"
    "    \"error: \" for each difference, naming the file and what differs\n"
    "    (missing on the disc, extra on the disc, size, the first differing\n"
    "    byte offset); and a summary line.\n"
    "\n"
    "EXIT STATUS\n"
    "    0  the disc matches the source\n"
    "    1  there are differences\n"
    "    2  bad arguments, or a source or disc that cannot be read; a message\n"
    "       on standard error says which\n";

// Usage and unreadable input: a message on standard error, status 2.
class Unusable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Fd {
    int fd = -1;
    explicit Fd(int fd) : fd(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

std::string errnoText() {
    return strerror(errno);
}

// Reads up to n bytes; the count (short only at the end), -1 on an error.
ssize_t readSome(int fd, char *buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buffer + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

int64_t firstDifference(const char *a, const char *b, size_t n) {
    // Whole blocks first: memcmp is quickest at telling that they are equal.
    size_t at = 0;
    while (at < n) {
        size_t len = std::min<size_t>(kBlockSize, n - at);
        if (std::memcmp(a + at, b + at, len) != 0) {
            for (size_t i = at; i < at + len; i++)
                if (a[i] != b[i]) return static_cast<int64_t>(i);
        }
        at += len;
    }
    return -1;
}

// A name in one of the source directories: its path, and what stat says of
// it.
struct SourceEntry {
    std::string path;
    struct stat st;
};

class Verifier {
  public:
    explicit Verifier(int disc) : disc(disc), sourceBuffer(kChunk), discBuffer(kChunk) {
        setlocale(LC_CTYPE, "");
        utf8Locale = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    }

    // Directory trees against the file system of the disc's last session:
    // the roots, each merged into the disc's root.
    void compareTree(const std::vector<std::string> &roots) {
        std::vector<int64_t> starts = sessionStarts(disc);
        Iso9660 iso(disc, starts.back());
        starts.pop_back();
        for (int64_t start : starts) {
            try {
                earlier.push_back(std::make_unique<Iso9660>(disc, start));
            } catch (const DiscError &) {
                // A session without a file system of its own holds nothing
                // the last one could have taken over.
            }
        }
        this->iso = &iso;
        compareDirectory(roots, "", iso.root());
        this->iso = nullptr;
        finish(roots.front());
    }

    // The first bytes of the disc against a source of the given size.
    void compareBytes(const std::string &name, int source, int64_t size) {
        int64_t at = 0;
        bool differs = false;
        while (at < size) {
            size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, size - at));
            ssize_t got = readSome(source, sourceBuffer.data(), want);
            if (got < 0) throw Unusable("cannot read " + name + ": " + errnoText());
            if (static_cast<size_t>(got) < want)
                throw Unusable(name + " ended after " + std::to_string(at + got) + " of " +
                               std::to_string(size) + " bytes");
            ssize_t disk = pread(disc, discBuffer.data(), want, at);
            while (disk >= 0 && static_cast<size_t>(disk) < want) {
                ssize_t more = pread(disc, discBuffer.data() + disk, want - disk, at + disk);
                if (more <= 0) {
                    if (more < 0) disk = -1;
                    break;
                }
                disk += more;
            }
            if (disk < 0) {
                error(name + ": unreadable on the disc at byte offset " + std::to_string(at) +
                      " (" + errnoText() + ")");
                differs = true;
                break;
            }
            if (!differs) {
                int64_t d = firstDifference(sourceBuffer.data(), discBuffer.data(),
                                            static_cast<size_t>(disk));
                if (d >= 0) {
                    error(name + ": differs from the disc at byte offset " +
                          std::to_string(at + d));
                    differs = true;
                }
            }
            if (static_cast<size_t>(disk) < want) {
                error(name + ": the disc ends after " + std::to_string(at + disk) + " of " +
                      std::to_string(size) + " bytes");
                break;
            }
            at += static_cast<int64_t>(want);
            advance(static_cast<int64_t>(want));
            // The first difference is the one reported: what follows it on a
            // bad disc is mostly different as well.
            if (differs) break;
        }
        finish(name);
    }

    int errors = 0;

  private:
    void error(const std::string &text) {
        printf("error: %s\n", text.c_str());
        fflush(stdout);
        errors++;
    }

    void advance(int64_t bytes) {
        compared += bytes;
        int64_t mb = compared / kMegabyte;
        if (mb != reportedMB) {
            reportedMB = mb;
            printf("%lld\n", static_cast<long long>(mb));
            fflush(stdout);
        }
    }

    void finish(const std::string &source) {
        printf("%lld\n", static_cast<long long>(compared / kMegabyte));
        if (errors == 0) {
            printf("BSTverify: the disc matches %s (%lld files, %lld bytes compared)\n",
                   source.c_str(), static_cast<long long>(files), static_cast<long long>(compared));
        } else {
            printf("BSTverify: %d difference%s between %s and the disc (%lld bytes compared)\n",
                   errors, errors == 1 ? "" : "s", source.c_str(),
                   static_cast<long long>(compared));
        }
        fflush(stdout);
    }

    // Whether a disc entry came from an earlier session: a multi-session
    // disc carries the files of the sessions before it. A file whose data
    // lies before the last session does; so does whatever an earlier
    // session's file system holds at the same path.
    bool inherited(const std::string &shown, const Entry &entry) {
        if (iso->sessionStart() == 0) return false;
        if (!entry.directory && entry.size() > 0 && entry.firstBlock() < iso->sessionStart())
            return true;
        for (const auto &session : earlier) {
            try {
                if (holds(*session, shown)) return true;
            } catch (const DiscError &) {
            }
        }
        return false;
    }

    static bool holds(const Iso9660 &fs, const std::string &path) {
        Entry at = fs.root();
        size_t from = 1;
        while (from <= path.size()) {
            size_t slash = path.find('/', from);
            std::string part = path.substr(from, slash == std::string::npos ? slash : slash - from);
            if (!at.directory) return false;
            std::map<std::string, Entry> below = fs.list(at);
            auto it = below.find(part);
            if (it == below.end()) return false;
            at = it->second;
            if (slash == std::string::npos) break;
            from = slash + 1;
        }
        return true;
    }

    // A name of the source that the disc lacks, and everything below it
    // (in every source directory of that name): each is a file the disc
    // does not have.
    void missing(const std::vector<std::string> &paths, const std::string &shown, bool directory,
                 int depth) {
        error(shown + (directory ? "/" : "") + ": missing on the disc");
        if (!directory) return;
        if (depth > kMaxDepth) throw Unusable(paths.front() + ": directories nested without end");
        struct Below {
            std::vector<std::string> dirs;
            bool file = false;
        };
        std::map<std::string, Below> below;
        for (const std::string &path : paths) {
            for (const auto &[name, e] : sourceDirectory(path)) {
                if (S_ISDIR(e.st.st_mode))
                    below[name].dirs.push_back(e.path);
                else
                    below[name].file = true;
            }
        }
        for (auto &[name, b] : below) {
            if (b.dirs.empty())
                missing({}, shown + "/" + name, false, depth + 1);
            else
                missing(b.dirs, shown + "/" + name, true, depth + 1);
        }
    }

    // The entries of a source directory by name, without "." and "..";
    // links are followed, as the image was made.
    static std::map<std::string, SourceEntry> sourceDirectory(const std::string &path) {
        std::map<std::string, SourceEntry> entries;
        std::unique_ptr<DIR, int (*)(DIR *)> listing(opendir(path.c_str()), closedir);
        if (!listing) throw Unusable("cannot read the directory " + path + ": " + errnoText());
        while (struct dirent *d = readdir(listing.get())) {
            if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
            SourceEntry e{path + "/" + d->d_name, {}};
            if (stat(e.path.c_str(), &e.st) != 0)
                throw Unusable("cannot examine " + e.path + ": " + errnoText());
            entries[d->d_name] = e;
        }
        return entries;
    }

    // A name of the disc that the source lacks, and everything below it,
    // unless an earlier session of the disc brought it along.
    void extra(const std::string &shown, const Entry &entry, int depth) {
        if (inherited(shown, entry)) return;
        error(shown + (entry.directory ? "/" : "") + ": extra on the disc (not in the source)");
        if (!entry.directory || depth > kMaxDepth) return;
        std::map<std::string, Entry> below;
        try {
            below = iso->list(entry);
        } catch (const DiscError &e) {
            error(shown + "/: unreadable on the disc: " + e.what());
            return;
        }
        for (auto &[name, e] : below) extra(shown + "/" + name, e, depth + 1);
    }

    // Where Rock Ridge moves directories nested deeper than ISO 9660 allows;
    // they are compared where they belong.
    bool relocationDirectory(const std::string &shown, const Entry &entry) {
        if (!shown.empty() || !entry.directory || !iso->rockRidge()) return false;
        if (entry.name != "rr_moved" && entry.name != ".rr_moved") return false;
        return iso->list(entry).empty();
    }

    // The entries of the source directories merged into one directory of
    // the disc, by the form the disc gives each name: where it is in each
    // source directory that has it.
    std::map<std::string, std::vector<SourceEntry>> sourceByDiscName(
        const std::vector<std::string> &paths) const {
        std::map<std::string, std::vector<SourceEntry>> inSource;
        for (const std::string &path : paths) {
            std::map<std::string, SourceEntry> here;
            for (auto &[name, e] : sourceDirectory(path)) {
                std::string key = name;
                if (iso->joliet())
                    key = jolietForm(key, utf8Locale);
                else if (!iso->rockRidge())
                    key = isoForm(key);
                here[key] = e;
            }
            for (auto &[key, e] : here) inSource[key].push_back(e);
        }
        return inSource;
    }

    // One directory of the disc against the source directories merged into
    // it: the tree's own, and where the roots have a directory of the same
    // name, each of theirs.
    void compareDirectory(const std::vector<std::string> &paths, const std::string &shown,
                          const Entry &dir, int depth = 0) {
        // Deeper than any disc can be: a link in the source that leads back
        // up, or a disc whose directories do.
        if (depth > kMaxDepth) throw Unusable(paths.front() + ": directories nested without end");
        std::map<std::string, Entry> onDisc;
        try {
            onDisc = iso->list(dir);
        } catch (const DiscError &e) {
            error((shown.empty() ? "/" : shown) + ": unreadable on the disc: " + e.what());
            return;
        }
        std::map<std::string, std::vector<SourceEntry>> inSource = sourceByDiscName(paths);
        std::set<std::string> names;
        for (auto &[name, st] : inSource) names.insert(name);
        for (auto &[name, e] : onDisc) names.insert(name);
        for (const std::string &name : names) {
            auto s = inSource.find(name);
            auto d = onDisc.find(name);
            if (s == inSource.end()) {
                if (!relocationDirectory(shown, d->second))
                    extra(shown + "/" + name, d->second, depth);
                continue;
            }
            compareName(s->second, shown + "/" + name, d == onDisc.end() ? nullptr : &d->second,
                        depth);
        }
    }

    // One name of a directory that the source has (from: where), against
    // the disc's entry of that name (none: missing there).
    void compareName(const std::vector<SourceEntry> &from, const std::string &child,
                     const Entry *onDisc, int depth) {
        std::vector<std::string> dirs;
        for (const SourceEntry &e : from)
            if (S_ISDIR(e.st.st_mode)) dirs.push_back(e.path);
        if (from.size() > 1 && dirs.size() != from.size()) {
            // genisoimage refuses the pair, or keeps one of them.
            error(child + ": both " + from[0].path + " and " + from[1].path + " have this name");
            return;
        }
        bool sourceDir = !dirs.empty();
        if (onDisc == nullptr) {
            if (sourceDir)
                missing(dirs, child, true, depth);
            else
                missing({}, child, false, depth);
            return;
        }
        if (sourceDir != onDisc->directory) {
            error(child + (sourceDir ? ": a directory in the source, a file on the disc"
                                     : ": a file in the source, a directory on the disc"));
            return;
        }
        if (sourceDir)
            compareDirectory(dirs, child, *onDisc, depth + 1);
        else
            compareFile(from[0].path, child, from[0].st, *onDisc);
    }

    void compareFile(const std::string &path, const std::string &shown, const struct stat &st,
                     const Entry &entry) {
        files++;
        int64_t size = st.st_size;
        if (size != entry.size()) {
            error(shown + ": size differs (" + std::to_string(size) + " bytes in the source, " +
                  std::to_string(entry.size()) + " on the disc)");
            return;
        }
        Fd source(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (source.fd < 0) throw Unusable("cannot open " + path + ": " + errnoText());
        posix_fadvise(source.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        int64_t offset = 0;  // in the file
        for (const Extent &x : entry.extents) {
            int64_t done = 0;
            while (done < x.bytes) {
                size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, x.bytes - done));
                ssize_t got = readSome(source.fd, sourceBuffer.data(), want);
                if (got < 0) throw Unusable("cannot read " + path + ": " + errnoText());
                if (static_cast<size_t>(got) < want)
                    throw Unusable(path + " changed while it was compared");
                bool complete;
                try {
                    complete = iso->read(x.block * kBlockSize + done, discBuffer.data(), want);
                } catch (const DiscError &e) {
                    error(shown + ": unreadable on the disc at byte offset " +
                          std::to_string(offset) + " (" + e.what() + ")");
                    return;
                }
                if (!complete) {
                    error(shown + ": the disc ends within the file at byte offset " +
                          std::to_string(offset));
                    return;
                }
                int64_t d = firstDifference(sourceBuffer.data(), discBuffer.data(), want);
                if (d >= 0) {
                    error(shown + ": differs at byte offset " + std::to_string(offset + d));
                    advance(static_cast<int64_t>(want));
                    return;
                }
                done += static_cast<int64_t>(want);
                offset += static_cast<int64_t>(want);
                advance(static_cast<int64_t>(want));
            }
        }
    }

    int disc;
    // How the image maker read the source's names (it runs in the same
    // environment).
    bool utf8Locale = false;
    const Iso9660 *iso = nullptr;
    std::vector<std::unique_ptr<Iso9660>> earlier;
    std::vector<char> sourceBuffer, discBuffer;
    int64_t compared = 0;
    int64_t reportedMB = 0;
    int64_t files = 0;
};

// Opens a CD or DVD drive, waiting a little for one that has just loaded its
// disc; -1 (errno set) when it cannot be opened or is no such drive.
//
// Run set-user-id, this opens with root's rights: every check is made on
// what was opened, never on the name, which another user may change at any
// moment. The name is first taken without following a link (O_PATH opens
// nothing), that descriptor must be a block device, and only then is that
// same file opened for reading through it; every retry starts over.
int openDrive(const std::string &path) {
    int fd = -1;
    for (int attempt = 0; attempt < 30; attempt++) {
        Fd held(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (held.fd < 0) return -1;
        struct stat st;
        if (fstat(held.fd, &st) != 0) return -1;
        if (!S_ISBLK(st.st_mode)) {
            errno = ENOTBLK;
            return -1;
        }
        std::string same = "/proc/self/fd/" + std::to_string(held.fd);
        fd = open(same.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || (errno != ENOMEDIUM && errno != EBUSY)) break;
        sleep(1);
    }
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || ioctl(fd, CDROM_GET_CAPABILITY, 0) < 0) {
        close(fd);
        errno = ENOTTY;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// What the command line asks for.
struct Request {
    int maxSpeed = 0;
    std::string defaults;
    std::string source, device;
};

Request parseArgs(std::vector<std::string> args) {
    Request r;
    // Each option once, before the source.
    while (!args.empty()) {
        const std::string &a = args[0];
        if (r.maxSpeed == 0 && a.rfind("maxSpeed=", 0) == 0) {
            char *end = nullptr;
            long v = strtol(a.c_str() + 9, &end, 10);
            if (a.size() == 9 || *end != '\0' || v < 1 || v > 1000)
                throw Unusable("bad speed in " + a);
            r.maxSpeed = static_cast<int>(v);
        } else if (r.defaults.empty() && a.rfind("defaults=", 0) == 0) {
            if (a.size() == 9) throw Unusable("no directory in " + a);
            r.defaults = a.substr(9);
        } else {
            break;
        }
        args.erase(args.begin());
    }
    if (args.size() != 2) throw Unusable("expected a source and a device (BSTverify -h for help)");
    r.source = args[0];
    r.device = args[1];
    return r;
}

// The trees a directory source is compared with: the source, and the
// defaults= directory merged into it.
std::vector<std::string> sourceRoots(const Request &r, const struct stat &sst) {
    std::vector<std::string> roots = {r.source};
    if (r.defaults.empty()) return roots;
    struct stat st;
    if (stat(r.defaults.c_str(), &st) != 0)
        throw Unusable("cannot examine " + r.defaults + ": " + errnoText());
    if (!S_ISDIR(st.st_mode)) throw Unusable(r.defaults + ": not a directory");
    if (!S_ISDIR(sst.st_mode))
        throw Unusable("defaults= goes with a directory as the source, not " + r.source);
    roots.push_back(r.defaults);
    return roots;
}

// An image file or a master in a drive (master: already opened, or -1)
// against the disc, byte for byte.
void compareMaster(Verifier &verifier, const std::string &source, Fd &master) {
    Fd from(master.fd >= 0 ? master.fd : open(source.c_str(), O_RDONLY | O_CLOEXEC));
    master.fd = -1;
    if (from.fd < 0) throw Unusable("cannot open " + source + ": " + errnoText());
    posix_fadvise(from.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    int64_t size;
    struct stat fst;
    fstat(from.fd, &fst);
    if (S_ISREG(fst.st_mode)) {
        size = fst.st_size;
    } else {
        // A master in a drive: as much as its file system covers, which
        // is what a copy takes from it.
        size = isoVolumeBytes(from.fd);
        if (size < 0) throw Unusable(source + ": no ISO 9660 file system");
    }
    verifier.compareBytes(source, from.fd, size);
}

int run(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        fputs(kUsage, stdout);
        return 0;
    }
    const Request r = parseArgs(args);
    const std::string &source = r.source, &device = r.device;

    // Installed set-user-id so that it may read the drives' raw devices:
    // those are the only things opened with those rights, and only when
    // they are CD or DVD drives; everything else is opened with the
    // caller's own, or anybody could compare any file of the machine.
    bool elevated = geteuid() != getuid() || getegid() != getgid();
    Fd disc(elevated ? openDrive(device) : -1);
    Fd master(elevated ? openDrive(source) : -1);
    if (elevated && (setgid(getgid()) != 0 || setuid(getuid()) != 0))
        throw Unusable(std::string("cannot give up the set-user-id rights: ") + errnoText());
    // From here on with the caller's own rights only.
    struct stat dst, sst;
    if (disc.fd < 0) disc.fd = openDrive(device);
    if (disc.fd < 0) disc.fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (disc.fd < 0) throw Unusable("cannot open " + device + ": " + errnoText());
    bool isDevice = fstat(disc.fd, &dst) == 0 && S_ISBLK(dst.st_mode);
    if (r.maxSpeed > 0 && isDevice) {
        // Not every drive can be slowed down; the comparison goes on anyway.
        ioctl(disc.fd, CDROM_SELECT_SPEED, r.maxSpeed);
    }
    posix_fadvise(disc.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (master.fd >= 0 ? fstat(master.fd, &sst) != 0 : stat(source.c_str(), &sst) != 0)
        throw Unusable("cannot examine " + source + ": " + errnoText());
    std::vector<std::string> roots = sourceRoots(r, sst);
    Verifier verifier(disc.fd);
    if (!S_ISDIR(sst.st_mode)) {
        compareMaster(verifier, source, master);
    } else {
        try {
            verifier.compareTree(roots);
        } catch (const DiscError &e) {
            throw Unusable(device + ": " + e.what());
        }
    }
    return verifier.errors == 0 ? 0 : 1;
}

}  // namespace

}  // namespace bstverify

int main(int argc, char **argv) {
    try {
        return bstverify::run(argc, argv);
    } catch (const bstverify::Unusable &e) {
        fflush(stdout);
        fprintf(stderr, "BSTverify: %s\n", e.what());
        return 2;
    } catch (const bstverify::DiscError &e) {
        fflush(stdout);
        fprintf(stderr, "BSTverify: %s\n", e.what());
        return 2;
    }
}
