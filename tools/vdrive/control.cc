// The vdrive control command: creates emulated drives and plays the user
// who puts discs in and takes them out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "state.h"
#include "vdrive.h"

namespace vdrive {

namespace {

// Printed on standard output for help and on standard error after every Usage error, so it must be
// kept in step with the verbs controlMain knows and the options each one parses.
const char kUsage[] =
    "usage: vdrive [--dir DIR] VERB ...\n"
    "  add-writer B,T,L [--dvd|--bd] [--path P] [--vendor V] [--product P] [--revision R]\n"
    "  add-reader B,T,L [--dvd] [--path P] [--vendor V] [--product P] [--revision R]\n"
    "  insert DEV cd-r|cd-rw|dvd+rw|dvd+r|bd-r|bd-re [--blocks N] [--gb 25|50]\n"
    "  insert DEV --master FILE [--audio FILE]... | insert DEV --audio FILE...\n"
    "  eject DEV | close DEV\n"
    "  status DEV | disc DEV | list\n"
    "  speed DEV FACTOR\n"
    "  fault DEV not-ready N | no-medium | reload | high-speed\n"
    "            | write-error KEY CODE QUAL TEXT | corrupt-after-write | clear\n"
    "DEV is bus,target,lun, or the path given with --path.\n"
    "The state directory is --dir or $VDRIVE_DIR.\n";

// A mistake in the command line, as opposed to a request that fails. It derives from Error, so
// controlMain has to catch it first; it then prints the usage text and returns 2 instead of 1.
class Usage : public Error {
  public:
    using Error::Error;
};

// Turns parseAddress's empty result into a Usage error, so callers always get a real address.
// Whether a drive exists there is not checked here.
Address needAddress(const std::string &s) {
    auto a = parseAddress(s);
    if (!a) throw Usage("bad device '" + s + "': expected bus,target,lun");
    return *a;
}

// A drive named either way: by bus,target,lun or by the path it was given.
Address needAddress(const StateDir &dir, const std::string &s) {
    // A leading slash decides between the two forms, as no bus,target,lun begins with one. The
    // empty test comes first so that an empty argument goes on to the address parser and is
    // refused there.
    if (!s.empty() && s[0] == '/') {
        // Resolving a path is not enough: the address it leads to must also belong to a drive in
        // this state directory. Otherwise control falls to the throw below.
        if (auto a = resolveDevice(dir, s)) {
            if (dir.find(*a)) return *a;
        }
        throw Error("no drive named " + s + " in " + dir.root());
    }
    return needAddress(s);
}

// Base 0 lets the prefix choose the notation: "512" and "0x200" both give 512, and "010" gives 8.
// Negative numbers, trailing characters and values out of range are refused.
int64_t needNumber(const std::string &s, const char *what) {
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 0);
    // The empty string needs its own test: strtoll converts nothing there, yet end points at the
    // terminating zero as after a complete number.
    if (s.empty() || *end != '\0' || errno != 0 || v < 0)
        throw Usage(std::string("bad ") + what + " '" + s + "'");
    return v;
}

// Reads base 16 with or without 0x: "0C" and "0x0c" both give 12. "100" is 256 and is refused, as
// are negative values.
int needHexByte(const std::string &s, const char *what) {
    char *end = nullptr;
    long v = std::strtol(s.c_str(), &end, 16);
    if (s.empty() || *end != '\0' || v < 0 || v > 255)
        throw Usage(std::string("bad ") + what + " '" + s + "': expected a hex byte");
    return static_cast<int>(v);
}

// A drive that a tool is recording on cannot be opened: its tray is locked.
FileLock lockIdle(const StateDir &dir, const Address &a) {
    // Tries for the drive's busy lock and looks at held() to learn whether it was got, so a
    // running recording ends the command with an error.
    FileLock busy(dir.busyPath(a), false);
    if (!busy.held()) throw Error("drive " + a.text() + " is busy (a recording is running)");
    // The caller must keep the returned lock in a local variable until its changes are saved, as
    // insert and tray do. Both take the state lock first; keep that order in new code.
    return busy;
}

// Cuts or fills to exactly width characters: "AB" at width 4 becomes "AB" and two blanks.
std::string padded(const std::string &s, size_t width) {
    std::string r = s.substr(0, width);
    r.resize(width, ' ');
    return r;
}

// What add-reader and add-writer are told besides the address.
struct DriveOptions {
    // If both are given, bd wins: describeDrive looks at it first.
    bool dvd = false, bd = false;
    // Optional, so that a text left out gets the default while one given as empty reaches
    // checkInquiryText and is refused.
    std::optional<std::string> vendor, product, revision;
    // Empty means no --path was given; an empty value given by the user cannot get here, as
    // checkDrivePath refuses it.
    std::string path;
};

void checkDrivePath(const std::string &path) {
    // The size test refuses the empty string and a bare "/", and must come before path[0] and
    // back() are read.
    if (path.size() < 2 || path[0] != '/' || path.back() == '/')
        throw Usage("--path needs an absolute file name");
    for (char c : path)
        if (c <= ' ' || c == '\'' || c == 127)
            throw Usage("--path must be a file name without blanks or quotes");
}

DriveOptions parseDriveOptions(bool writer, const std::vector<std::string> &args) {
    DriveOptions o;
    // Starts at 1 because args[0] is the device address, which addDrive has parsed already.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Captures i by reference, so taking a value also moves the loop past it. With "--vendor"
        // at 1 and its text at 2, i becomes 2 and the loop goes on at 3.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw Usage(a + " needs a value");
            return args[++i];
        };
        // The writer condition on --bd lets add-reader fall through to the unknown option error,
        // as there is no BD reader kind to choose.
        if (a == "--dvd") {
            o.dvd = true;
        } else if (a == "--bd" && writer) {
            o.bd = true;
        } else if (a == "--vendor") {
            o.vendor = value();
        } else if (a == "--product") {
            o.product = value();
        } else if (a == "--revision") {
            o.revision = value();
        } else if (a == "--path") {
            o.path = value();
            checkDrivePath(o.path);
        } else {
            throw Usage("unknown option '" + a + "'");
        }
    }
    return o;
}

void checkInquiryText(const std::string &s, size_t max, const char *what) {
    if (s.empty() || s.size() > max)
        throw Usage(std::string(what) + " must have 1 to " + std::to_string(max) + " characters");
    // Accepts the ASCII range from blank to tilde, except the single quote.
    for (char c : s)
        if (c < ' ' || c > '~' || c == '\'')
            throw Usage(std::string(what) + " must be printable text without quotes");
}

// The drive's kind and its inquiry's texts, the defaults where none is
// given, checked as a scan line will show them.
void describeDrive(Drive &d, bool writer, const DriveOptions &o) {
    // Kind and default product are chosen by the same tests in the same order; a new kind needs a
    // branch in both.
    d.kind = writer ? (o.bd    ? Kind::BdWriter
                       : o.dvd ? Kind::DvdWriter
                               : Kind::CdWriter)
                    : (o.dvd ? Kind::DvdReader : Kind::CdReader);
    d.vendor = o.vendor.value_or("VDRIVE");
    // A BD writer names itself so in its product text, as real ones do
    // ("BD-RE BH16NS55", "BD-RW BDR-209D"): that is how its inquiry says
    // it writes BD.
    d.product = o.product.value_or(writer ? (o.bd    ? "BD-RE VD-2160"
                                             : o.dvd ? "DVD+-RW VD-1640"
                                                     : "CD-RW VD-5232")
                                          : (o.dvd ? "DVD-ROM VD-1600" : "CD-ROM VD-5200"));
    d.revision = o.revision.value_or("1.00");
    // The limits are the widths of these fields in a SCSI inquiry: 8, 16 and 4 characters.
    // Defaults are checked along with given texts.
    checkInquiryText(d.vendor, 8, "vendor");
    checkInquiryText(d.product, 16, "product");
    checkInquiryText(d.revision, 4, "revision");
    // The product text has to agree with the kind in both directions: a reader must not look like
    // a writer, nor a writer like a reader. It is padded to 16 first, the full width of the field.
    if (productLooksLikeWriter(padded(d.product, 16)) != writer)
        throw Usage("product '" + d.product + "' would be detected as a " +
                    (writer ? "reader" : "writer") + " by its scan line");
}

void addDrive(const StateDir &dir, bool writer, const std::vector<std::string> &args) {
    if (args.empty()) throw Usage("missing device");
    Drive d;
    d.addr = needAddress(args[0]);
    DriveOptions o = parseDriveOptions(writer, args);
    d.path = o.path;
    describeDrive(d, writer, o);
    // Held from the search for duplicates to the save, so two commands running at once cannot both
    // claim one address or path. The arguments are parsed before it, without making others wait.
    auto lock = dir.lock();
    if (dir.find(d.addr)) throw Error("drive " + d.addr.text() + " already exists");
    if (!d.path.empty()) {
        for (const auto &other : dir.loadAll())
            if (other.path == d.path) throw Error("a drive is named " + d.path + " already");
        // The path becomes a link the state owns; a file there is not ours.
        struct stat st;
        // lstat looks at the link itself, not at what it points to, so a link whose target is gone
        // still counts as a link and is accepted. When nothing exists at the path, lstat fails and
        // the name is free.
        if (lstat(d.path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
            throw Error(d.path + " exists and is not a link");
    }
    dir.save(d);
    // The index is asked for only after the save, when the new drive is part of the state.
    std::cout << (d.path.empty() ? dir.rawDevice(dir.indexOf(d.addr)) : d.path) << "\n";
}

// A master: an ISO image for its data track (--master FILE), audio files
// for the tracks after it or for all of them (--audio FILE each). Returns
// the audio files.
std::vector<std::string> describeMaster(Drive &n, const std::vector<std::string> &args) {
    std::vector<std::string> audio;
    // args[0] is the device; args[1] is --master or --audio, which insert has checked.
    size_t i = 1;
    if (args[1] == "--master") {
        if (args.size() < 3) throw Usage("insert --master needs a FILE");
        // Keeps an absolute path with links resolved, so the stored master does not depend on the
        // directory this command was run in. realpath allocates the result, hence the free below.
        char *real = realpath(args[2].c_str(), nullptr);
        if (real == nullptr) throw Error("cannot use " + args[2] + ": " + std::strerror(errno));
        n.master = real;
        std::free(real);
        struct stat st;
        if (stat(n.master.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw Error(args[2] + " is not a regular file");
        // ISO 9660 puts its first volume descriptor in block 16, so an image needs at least 17
        // blocks.
        if (st.st_size < 17 * kDataBlockSize)
            throw Error(args[2] + " is too small for an ISO image");
        // Rounds up, so a partly filled last block counts: 20 blocks and one byte give 21.
        int64_t blocks = (st.st_size + kDataBlockSize - 1) / kDataBlockSize;
        // Start 0, the size in blocks, not audio, session 1.
        n.tracks.push_back(Track{0, blocks, false, 1});
        i = 3;
    }
    for (; i < args.size(); ++i) {
        if (args[i] != "--audio" || i + 1 >= args.size())
            throw Usage("a master takes --audio FILE for each audio track");
        // Only the names are collected here. insert turns them into tracks later, once the old
        // disc's files are gone.
        audio.push_back(args[++i]);
    }
    n.medium = Medium::Master;
    n.closed = true;
    return audio;
}

// A blank writable disc of the kind named, with its size options.
void describeBlank(const Address &a, const Drive &d, Drive &n,
                   const std::vector<std::string> &args) {
    // parseMedium also knows names for an empty drive and for a master; neither is a blank disc,
    // so both are refused like an unknown word.
    auto m = parseMedium(args[1]);
    if (!m || *m == Medium::None || *m == Medium::Master)
        throw Usage("unknown medium '" + args[1] + "': cd-r, cd-rw, dvd+rw, dvd+r, bd-r or bd-re");
    if (!d.isWriter()) throw Error(a.text() + " is a reader: insert a master with --master FILE");
    // Must be set before the checks below, as dvdMedium and bdMedium answer for the medium now in
    // n.
    n.medium = *m;
    if (n.dvdMedium() && !d.isDvdDrive()) throw Error(a.text() + " is a CD drive: no DVD media");
    if (n.bdMedium() && !d.isBdDrive()) throw Error(a.text() + " is not a BD drive: no BD media");
    // The default size for the kind of disc; --blocks or --gb replaces it, and the last one given
    // wins.
    n.capacity = n.dvdMedium() ? kDvdBlocks : n.bdMedium() ? kBd25Blocks : kCd80Blocks;
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--blocks" && i + 1 < args.size()) {
            n.capacity = needNumber(args[++i], "block count");
            if (n.capacity < 300) throw Usage("a disc needs at least 300 blocks");
        } else if (args[i] == "--gb" && i + 1 < args.size() && n.bdMedium()) {
            std::string gb = args[++i];
            if (gb != "25" && gb != "50") throw Usage("a BD holds 25 or 50 GB");
            n.capacity = gb == "25" ? kBd25Blocks : kBd50Blocks;
        } else {
            throw Usage("unknown option '" + args[i] + "'");
        }
    }
}

// An audio track of the master from a file: raw CD audio, or a WAV whose
// canonical header is dropped.
void addAudioTrack(const StateDir &dir, const Address &a, Drive &n, const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("cannot read " + file);
    std::string pcm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The header is taken to be 44 bytes long, and everything after it counts as samples. A WAV of
    // exactly 44 bytes is left empty and refused below.
    if (pcm.size() >= 44 && pcm.compare(0, 4, "RIFF") == 0) pcm.erase(0, 44);
    int64_t blocks = (static_cast<int64_t>(pcm.size()) + kAudioBlockSize - 1) / kAudioBlockSize;
    if (blocks == 0) throw Error(file + " holds no audio");
    // Fills the last block with zero samples, which are silence, so the file's length matches the
    // track's size in blocks.
    pcm.resize(static_cast<size_t>(blocks * kAudioBlockSize), '\0');
    // Counts the data track too: after --master the first audio file is track 2, without it track
    // 1. The number also names the file written below.
    int number = static_cast<int>(n.tracks.size()) + 1;
    // Two seconds of pregap before every track but the first.
    int64_t start = n.tracks.empty() ? 0 : n.dataEnd() + 150;
    n.tracks.push_back(Track{start, blocks, true, 1});
    std::ofstream(dir.audioPath(a, number), std::ios::binary | std::ios::trunc) << pcm;
}

void insert(const StateDir &dir, const std::vector<std::string> &args) {
    if (args.size() < 2) throw Usage("insert needs a device and a medium");
    // Works on the names alone; whether a drive is at a bus,target,lun address shows only when
    // dir.get loads it.
    Address a = needAddress(dir, args[0]);
    auto lock = dir.lock();
    Drive d = dir.get(a);
    auto busy = lockIdle(dir, a);
    // The new disc is described on a copy with the old medium removed, because the code below
    // appends to n.tracks and numbers tracks by its size. d stays as loaded, for the checks on the
    // drive.
    Drive n = d;
    n.removeMedium();
    std::vector<std::string> audio;
    if (args[1] == "--master" || args[1] == "--audio")
        audio = describeMaster(n, args);
    else
        describeBlank(a, d, n, args);
    // The disc goes in with the tray shut, so no close command is needed after insert.
    n.trayOpen = false;
    // Comes after the describe functions, so a wrong option is refused while the old disc's files
    // are still there, and before addAudioTrack, which writes the new disc's files.
    dir.discardMediaFiles(a);
    for (const std::string &file : audio) addAudioTrack(dir, a, n, file);
    // A master is exactly as large as its content, known only once the last audio track has been
    // added.
    if (n.medium == Medium::Master) n.capacity = n.dataEnd();
    if (n.medium != Medium::Master) {
        // Asks with n, not d, so the path is that of the new medium. The image starts with length
        // zero, whatever the disc's capacity.
        std::string img = dir.imagePath(n);
        int fd = open(img.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) throw Error("cannot create " + img + ": " + std::strerror(errno));
        close(fd);
    }
    dir.save(n);
}

void tray(const StateDir &dir, const std::vector<std::string> &args, bool open) {
    if (args.size() != 1) throw Usage("expected exactly one device");
    Address a = needAddress(dir, args[0]);
    auto lock = dir.lock();
    Drive d = dir.get(a);
    auto busy = lockIdle(dir, a);
    // Closing only moves the tray. As eject has removed the medium, eject followed by close leaves
    // an empty drive.
    d.setTray(open);
    if (open) {
        // The user takes the disc out of the open tray.
        d.removeMedium();
        dir.discardMediaFiles(a);
    }
    dir.save(d);
}

// The lines of status about the disc in the drive.
void discStatus(std::ostream &o, const StateDir &dir, const Drive &d) {
    if (d.medium == Medium::Master) o << "master: " << d.master << "\n";
    o << "disc: " << dir.imagePath(d) << "\n";
    o << "erasable: " << (d.erasable() ? "yes" : "no") << "\n";
    if (d.bdMedium()) o << "formatted: " << (d.formatted ? "yes" : "no") << "\n";
    o << "blank: " << (d.blank() ? "yes" : "no") << "\n";
    // Empty when nothing more can be written; the appendable, next-writable and blocks-free lines
    // all follow from this one answer.
    auto next = d.nextWritable();
    o << "appendable: " << (next ? "yes" : "no") << "\n";
    o << "sessions: " << d.sessionCount() << "\n";
    for (int s = 1; s <= d.sessionCount(); ++s) {
        // -1 marks that no track of the session has been seen yet; 0 would not do, as it is a
        // valid start.
        int64_t start = -1, end = 0;
        for (const auto &t : d.tracks) {
            if (t.session != s) continue;
            if (start < 0) start = t.start;
            // The last matching track sets the end, so tracks must be in ascending order. Gaps
            // count as part of the session: tracks at 0 size 1000 and at 1150 size 500 give start
            // 0 size 1650.
            end = t.start + t.size;
        }
        o << "session " << s << ": start " << start << " size " << end - start << "\n";
    }
    o << "tracks: " << d.tracks.size() << "\n";
    for (size_t i = 0; i < d.tracks.size(); ++i) {
        const Track &t = d.tracks[i];
        o << "track " << i + 1 << ": start " << t.start << " size " << t.size << " "
          << (t.audio ? "audio" : "data") << " session " << t.session << "\n";
    }
    o << "blocks-total: " << d.capacity << "\n";
    o << "blocks-used: " << d.dataEnd() << "\n";
    if (next) o << "next-writable: " << *next << "\n";
    // With a capacity of 1000 and the next writable block at 400, 600 are free. A disc that takes
    // no more data shows 0, even if it is not full.
    o << "blocks-free: " << (next ? d.capacity - *next : 0) << "\n";
}

// The faults armed on the drive, each with a blank before it; empty: none.
std::string faultsText(const Drive &d) {
    std::string faults;
    // The only fault shown with a number. The others are switches, and the sense values of a write
    // error are not shown.
    if (d.faultNotReady > 0) faults += " not-ready " + std::to_string(d.faultNotReady);
    if (d.faultNoMedium) faults += " no-medium";
    if (d.faultReload) faults += " reload";
    if (d.faultHighSpeed) faults += " high-speed";
    if (d.faultWrite) faults += " write-error";
    if (d.faultCorrupt) faults += " corrupt-after-write";
    return faults;
}

void status(const StateDir &dir, const std::vector<std::string> &args) {
    if (args.size() != 1) throw Usage("expected exactly one device");
    Address a = needAddress(dir, args[0]);
    auto lock = dir.lock();
    Drive d = dir.get(a);
    // Collected first and printed in one go at the end, so an error on the way leaves no half
    // report on standard output.
    std::ostringstream o;
    o << "device: " << a.text() << "\n";
    o << "index: " << dir.indexOf(a) << "\n";
    o << "raw-device: " << dir.rawDevice(dir.indexOf(a)) << "\n";
    if (!d.path.empty()) o << "path: " << d.path << "\n";
    o << "kind: " << kindName(d.kind) << "\n";
    o << "vendor: " << d.vendor << "\n";
    o << "product: " << d.product << "\n";
    o << "revision: " << d.revision << "\n";
    o << "speed: ";
    // 0 is stored for no limit, the same meaning the speed command gives it.
    if (d.speed > 0)
        o << d.speed << "\n";
    else
        o << "unlimited\n";
    o << "tray: " << (d.trayOpen ? "open" : "closed") << "\n";
    o << "tray-openings: " << d.trayOpenings << "\n";
    o << "medium: " << mediumName(d.medium) << "\n";
    if (d.hasMedium()) discStatus(o, dir, d);
    std::string faults = faultsText(d);
    // No blank after the colon, as faultsText puts one before each name.
    o << "faults:" << (faults.empty() ? " none" : faults) << "\n";
    std::cout << o.str();
}

void disc(const StateDir &dir, const std::vector<std::string> &args) {
    if (args.size() != 1) throw Usage("expected exactly one device");
    Address a = needAddress(dir, args[0]);
    auto lock = dir.lock();
    Drive d = dir.get(a);
    // Fails rather than printing a path, so a script can tell an empty drive by the exit status.
    if (!d.hasMedium()) throw Error("drive " + a.text() + " holds no disc");
    std::cout << dir.imagePath(d) << "\n";
}

void list(const StateDir &dir, const std::vector<std::string> &args) {
    if (!args.empty()) throw Usage("list takes no arguments");
    auto lock = dir.lock();
    auto all = dir.loadAll();
    // The position in loadAll serves as the drive's index and is what rawDevice is given here.
    for (size_t i = 0; i < all.size(); ++i)
        std::cout << i << " " << all[i].addr.text() << " " << kindName(all[i].kind) << " "
                  << dir.rawDevice(static_cast<int>(i)) << " " << mediumName(all[i].medium) << "\n";
}

void speed(const StateDir &dir, const std::vector<std::string> &args) {
    if (args.size() != 2) throw Usage("speed needs a device and a factor");
    Address a = needAddress(dir, args[0]);
    char *end = nullptr;
    double f = std::strtod(args[1].c_str(), &end);
    // Written as !(f >= 0) because strtod also accepts "nan", for which every comparison is false:
    // f < 0 would let it through. The upper bound refuses "inf" too.
    if (args[1].empty() || *end != '\0' || !(f >= 0) || f > 1000)
        throw Usage("bad speed factor '" + args[1] + "' (0 means as fast as possible)");
    auto lock = dir.lock();
    Drive d = dir.get(a);
    d.speed = f;
    dir.save(d);
}

void fault(const StateDir &dir, const std::vector<std::string> &args) {
    if (args.size() < 2) throw Usage("fault needs a device and a fault");
    Address a = needAddress(dir, args[0]);
    auto lock = dir.lock();
    // Faults add up: each call arms one and leaves those armed before as they are. A bad argument
    // throws before the save, so the stored drive does not change.
    Drive d = dir.get(a);
    const std::string &f = args[1];
    if (f == "not-ready") {
        if (args.size() != 3) throw Usage("fault not-ready needs a count");
        // A count of 0 is accepted and takes the fault off the status line again.
        d.faultNotReady = static_cast<int>(needNumber(args[2], "count"));
    } else if (f == "no-medium") {
        if (args.size() != 2) throw Usage("fault no-medium takes no arguments");
        d.faultNoMedium = true;
    } else if (f == "reload") {
        if (args.size() != 2) throw Usage("fault reload takes no arguments");
        d.faultReload = true;
    } else if (f == "high-speed") {
        if (args.size() != 2) throw Usage("fault high-speed takes no arguments");
        d.faultHighSpeed = true;
    } else if (f == "corrupt-after-write") {
        if (args.size() != 2) throw Usage("fault corrupt-after-write takes no arguments");
        d.faultCorrupt = true;
    } else if (f == "write-error") {
        if (args.size() < 6) throw Usage("fault write-error needs KEY CODE QUAL TEXT");
        d.faultKey = needHexByte(args[2], "sense key");
        // needHexByte lets through values up to 255, but a sense key has only four bits.
        if (d.faultKey > 15) throw Usage("a sense key is 0 to F");
        d.faultCode = needHexByte(args[3], "sense code");
        d.faultQual = needHexByte(args[4], "qualifier");
        std::string text;
        // The text may be unquoted: all remaining arguments are joined with single blanks, so the
        // two words Write and error become "Write error".
        for (size_t i = 5; i < args.size(); ++i) text += (i > 5 ? " " : "") + args[i];
        for (char c : text)
            if (c == '\n' || c == '(' || c == ')')
                throw Usage("the text must be one line without parentheses");
        d.faultText = text;
        d.faultWrite = true;
    } else if (f == "clear") {
        if (args.size() != 2) throw Usage("fault clear takes no arguments");
        // A new fault must be reset here too. The sense numbers may keep their old values, since
        // faultWrite tells whether they count and arming it sets them anew.
        d.faultNotReady = 0;
        d.faultNoMedium = false;
        d.faultReload = false;
        d.faultHighSpeed = false;
        d.faultCorrupt = false;
        d.faultWrite = false;
        d.faultText.clear();
    } else {
        throw Usage("unknown fault '" + f + "'");
    }
    dir.save(d);
}

}  // namespace

// Takes off --dir and the verb and gives the rest to the verb's function. Returns 0 on success, 1
// when the request failed and 2 when the command line was wrong.
int controlMain(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string dirName;
    try {
        // Recognized only before the verb; later on it is left to the verb's own parsing.
        if (!args.empty() && args[0] == "--dir") {
            if (args.size() < 2) throw Usage("--dir needs a directory");
            dirName = args[1];
            args.erase(args.begin(), args.begin() + 2);
        }
        if (args.empty()) throw Usage("missing verb");
        std::string verb = args[0];
        // From here on args[0] is the verb's first argument, the device for all verbs but list.
        args.erase(args.begin());
        // Answered before the state directory is looked for, so help works without VDRIVE_DIR.
        if (verb == "help" || verb == "--help" || verb == "-h") {
            std::cout << kUsage;
            return 0;
        }
        // --dir goes before the environment. An unset and an empty VDRIVE_DIR are treated alike.
        if (dirName.empty()) {
            const char *env = std::getenv("VDRIVE_DIR");
            if (env == nullptr || *env == '\0')
                throw Usage("no state directory: set VDRIVE_DIR or use --dir");
            dirName = env;
        }
        // Created inside the try block, so an Error thrown while opening the directory is reported
        // like one from a verb.
        StateDir dir(dirName);
        if (verb == "add-writer") {
            addDrive(dir, true, args);
        } else if (verb == "add-reader") {
            addDrive(dir, false, args);
        } else if (verb == "insert") {
            insert(dir, args);
        } else if (verb == "eject") {
            tray(dir, args, true);
        } else if (verb == "close") {
            tray(dir, args, false);
        } else if (verb == "status") {
            status(dir, args);
        } else if (verb == "disc") {
            disc(dir, args);
        } else if (verb == "list") {
            list(dir, args);
        } else if (verb == "speed") {
            speed(dir, args);
        } else if (verb == "fault") {
            fault(dir, args);
        } else {
            throw Usage("unknown verb '" + verb + "'");
        }
        return 0;
    } catch (const Usage &e) {
        std::cerr << "vdrive: " << e.what() << "\n" << kUsage;
        return 2;
    } catch (const Error &e) {
        std::cerr << "vdrive: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace vdrive
