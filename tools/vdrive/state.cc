// The emulated drives' state on disk: drives, trays, discs, sessions and injected faults.
#include "state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vdrive {

namespace {

// Reads errno when it is called, so it has to run before another system call can change the value.
std::string sysError(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

void makeDir(const std::string &path) {
    // An existing path is accepted, which lets the StateDir constructor run on a directory that is
    // already set up.
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        throw Error(sysError("cannot create", path));
}

// Takes the whole string or nothing and leaves out unchanged on failure. strtoll itself lets
// leading blanks and a sign through, so callers check the range and, where it matters, the
// characters.
bool parseInt(const std::string &s, int64_t &out) {
    if (s.empty()) return false;
    char *end = nullptr;
    // strtoll reports overflow through errno and does not clear it on success, so a stale value
    // would make a good number fail.
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    // The carriage return is in this set so that a state file saved with CRLF line ends still
    // gives plain values.
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw Error(sysError("cannot read", path));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old text or the new, not a part. An error before the rename leaves the old file in
// place. The temporary name is fixed, so two writers of the same path must be kept apart by a
// lock.
void writeFileAtomically(const std::string &path, const std::string &text) {
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) throw Error(sysError("cannot write", tmp));
    const char *p = text.data();
    size_t left = text.size();
    // write may take less than it was given, so the loop goes on from where it stopped. A result
    // of 0 counts as a failure, which keeps the loop from spinning.
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            throw Error(sysError("cannot write", tmp));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) throw Error(sysError("cannot rename", tmp));
}

struct KindInfo {
    Kind kind;
    const char *name;
};
// Used in both directions, by kindName for writing and by parseDriveKey for reading. The names are
// part of the file format: changing one makes existing drive files unreadable, and a kind without
// an entry is written as "?", which the parser rejects.
constexpr KindInfo kKinds[] = {{Kind::CdWriter, "cd-rw-writer"},
                               {Kind::DvdWriter, "dvd+rw-writer"},
                               {Kind::CdReader, "cd-rom-reader"},
                               {Kind::DvdReader, "dvd-rom-reader"},
                               {Kind::BdWriter, "bd-re-writer"}};

struct MediumInfo {
    Medium medium;
    const char *name;
};
// The same two-way table for media, behind mediumName and parseMedium. A new Medium needs its
// entry here before a drive holding it can be saved and loaded again.
constexpr MediumInfo kMedia[] = {{Medium::None, "none"},  {Medium::CdR, "cd-r"},
                                 {Medium::CdRw, "cd-rw"}, {Medium::DvdRw, "dvd+rw"},
                                 {Medium::DvdR, "dvd+r"}, {Medium::Master, "master"},
                                 {Medium::BdR, "bd-r"},   {Medium::BdRe, "bd-re"}};

}  // namespace

const char *kindName(Kind k) {
    for (const auto &i : kKinds)
        if (i.kind == k) return i.name;
    return "?";
}

const char *mediumName(Medium m) {
    for (const auto &i : kMedia)
        if (i.medium == m) return i.name;
    return "?";
}

std::optional<Medium> parseMedium(const std::string &s) {
    for (const auto &i : kMedia)
        if (s == i.name) return i.medium;
    return std::nullopt;
}

// This three-part form also names the drive, busy and media files, and loadAll accepts a drive
// file just when its name equals it.
std::string Address::text() const {
    return std::to_string(bus) + "," + std::to_string(target) + "," + std::to_string(lun);
}

std::optional<Address> parseAddress(const std::string &s) {
    std::vector<int64_t> parts;
    std::string cur;
    // Runs one step past the last character so that the end of the string closes the last part as
    // a comma would. "0,1" gives the parts 0 and 1, and the lun 0 is added afterwards. An empty
    // part, as in "1,,2", fails in parseInt.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == ',') {
            int64_t v;
            if (!parseInt(cur, v) || v < 0 || v > 255) return std::nullopt;
            parts.push_back(v);
            cur.clear();
        } else {
            // Refuses the signs and blanks that parseInt would let through.
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            cur += s[i];
        }
    }
    if (parts.size() == 2) parts.push_back(0);
    if (parts.size() != 3) return std::nullopt;
    return Address{static_cast<int>(parts[0]), static_cast<int>(parts[1]),
                   static_cast<int>(parts[2])};
}

// Takes the maximum over the tracks instead of trusting the last one; a disc without tracks gives
// 0.
int64_t Drive::dataEnd() const {
    int64_t end = 0;
    for (const auto &t : tracks) end = std::max(end, t.start + t.size);
    return end;
}

int64_t Drive::lastSessionStart() const {
    if (tracks.empty()) return 0;
    // Relies on the tracks being in recording order: the last one names the last session, and the
    // first track with that number starts it. With sessions 1, 1, 2 the result is the start of the
    // third track.
    int last = tracks.back().session;
    for (const auto &t : tracks)
        if (t.session == last) return t.start;
    return 0;
}

// A blank disc starts at block 0. Otherwise the place follows from the end of the data and the
// kind of medium, and a start at or beyond the capacity means the disc is full.
std::optional<int64_t> Drive::nextWritable() const {
    if (!hasMedium() || medium == Medium::Master || closed) return std::nullopt;
    if (tracks.empty()) return 0;
    int64_t next;
    if (growisofsMedium()) {
        // DVD and BD sessions have no lead-in gap of that kind; they start on the
        // next 16-block ECC boundary.
        next = (dataEnd() + 15) / 16 * 16;
    } else {
        // The gap after the first session is the longer one. Data ending at block 1000 puts the
        // second session at 12400, while after two or more sessions the next would start at 7900.
        next = dataEnd() + (sessionCount() == 1 ? kFirstSessionGap : kLaterSessionGap);
    }
    if (next >= capacity) return std::nullopt;
    return next;
}

void Drive::setTray(bool open) {
    // Counts the change from closed to open, so opening a tray that is already open adds nothing.
    if (open && !trayOpen) trayOpenings++;
    trayOpen = open;
}

// Clears what describes the disc and leaves the armed faults alone. The image and audio files stay
// on disk; discardMediaFiles removes those.
void Drive::removeMedium() {
    medium = Medium::None;
    capacity = 0;
    closed = false;
    formatted = false;
    master.clear();
    tracks.clear();
}

bool productLooksLikeWriter(const std::string &product) {
    // The daemon's device detection decides on these substrings of the
    // product text; a drive must land on the side its kind says.
    auto has = [&](const char *s) { return product.find(s) != std::string::npos; };
    // Must come before the writer list, because "CD-ROM" contains "CD-R" and "CDROM" contains
    // "CDR".
    if (has("CDROM") || has("CD-ROM")) return false;
    for (const char *s :
         {"CD-R", "CDR", "CR", "CW", "RW", "LTR", "MP-7", "PX-R", "PX-W", "CD-Writer", "BD-RE"})
        if (has(s)) return true;
    return false;
}

// The counterpart of parseDrive: what is written here must read back to the same state. Several
// keys are left out while they hold their default, which works because parseDrive starts from a
// default Drive. A new field needs a line here and a branch in one of the key parsers.
std::string formatDrive(const Drive &d) {
    std::ostringstream o;
    o << "device: " << d.addr.text() << "\n";
    if (!d.path.empty()) o << "path: " << d.path << "\n";
    o << "kind: " << kindName(d.kind) << "\n";
    o << "vendor: " << d.vendor << "\n";
    o << "product: " << d.product << "\n";
    o << "revision: " << d.revision << "\n";
    o << "speed: " << d.speed << "\n";
    o << "tray: " << (d.trayOpen ? "open" : "closed") << "\n";
    if (d.trayOpenings > 0) o << "tray-openings: " << d.trayOpenings << "\n";
    o << "medium: " << mediumName(d.medium) << "\n";
    // These keys describe the disc, so they are left out for an empty drive.
    if (d.hasMedium()) {
        o << "capacity: " << d.capacity << "\n";
        o << "closed: " << (d.closed ? "yes" : "no") << "\n";
        if (d.bdMedium()) o << "formatted: " << (d.formatted ? "yes" : "no") << "\n";
    }
    if (d.medium == Medium::Master) o << "master: " << d.master << "\n";
    for (const auto &t : d.tracks)
        o << "track: " << t.start << " " << t.size << " " << (t.audio ? "audio" : "data") << " "
          << t.session << "\n";
    if (d.faultNotReady > 0) o << "fault-not-ready: " << d.faultNotReady << "\n";
    if (d.faultNoMedium) o << "fault-no-medium: yes\n";
    if (d.faultReload) o << "fault-reload: yes\n";
    if (d.faultHighSpeed) o << "fault-high-speed: yes\n";
    if (d.faultCorrupt) o << "fault-corrupt-after-write: yes\n";
    if (d.faultWrite) {
        char buf[32];
        // Hexadecimal, as parseFaultKey reads it: key 3, code 12 and qualifier 0 become "3 0C 00
        // ". Three ints of at most eight digits with their spaces and the final zero take 28
        // bytes, so the buffer is large enough.
        std::snprintf(buf, sizeof buf, "%X %02X %02X ", d.faultKey, d.faultCode, d.faultQual);
        o << "fault-write-error: " << buf << d.faultText << "\n";
    }
    // Written back last, in the order they were read.
    for (const auto &[k, v] : d.extra) o << k << ": " << v << "\n";
    return o.str();
}

namespace {

// What one of the key groups below made of a line of the state file.
enum class Parsed { kNotMine, kDone, kBad };

// The drive's own keys: its address, name, kind, inquiry and speed.
Parsed parseDriveKey(Drive &d, const std::string &key, const std::string &value) {
    if (key == "device") {
        auto a = parseAddress(value);
        if (!a) return Parsed::kBad;
        d.addr = *a;
    } else if (key == "path") {
        if (value.empty() || value[0] != '/') return Parsed::kBad;
        d.path = value;
    } else if (key == "kind") {
        bool found = false;
        for (const auto &i : kKinds)
            if (value == i.name) d.kind = i.kind, found = true;
        if (!found) return Parsed::kBad;
    } else if (key == "vendor") {
        d.vendor = value;
    } else if (key == "product") {
        d.product = value;
    } else if (key == "revision") {
        d.revision = value;
    } else if (key == "speed") {
        char *end = nullptr;
        d.speed = std::strtod(value.c_str(), &end);
        if (*end != '\0' || d.speed < 0) return Parsed::kBad;
    } else {
        return Parsed::kNotMine;
    }
    return Parsed::kDone;
}

// The tray and the disc in it, with its tracks.
Parsed parseDiscKey(Drive &d, const std::string &key, const std::string &value) {
    int64_t n;
    if (key == "tray") {
        if (value != "open" && value != "closed") return Parsed::kBad;
        d.trayOpen = value == "open";
    } else if (key == "tray-openings") {
        if (!parseInt(value, n) || n < 0) return Parsed::kBad;
        d.trayOpenings = n;
    } else if (key == "medium") {
        auto m = parseMedium(value);
        if (!m) return Parsed::kBad;
        d.medium = *m;
    } else if (key == "capacity") {
        if (!parseInt(value, n) || n < 0) return Parsed::kBad;
        d.capacity = n;
    } else if (key == "closed") {
        // Unlike the tray, the yes/no keys have no bad value: anything other than "yes" reads as
        // no.
        d.closed = value == "yes";
    } else if (key == "formatted") {
        d.formatted = value == "yes";
    } else if (key == "master") {
        d.master = value;
    } else if (key == "track") {
        std::istringstream f(value);
        Track t;
        std::string mode;
        // Four fields separated by blanks, in the order formatDrive writes them: "0 1000 data 1"
        // is a data track of 1000 blocks from block 0 in session 1.
        if (!(f >> t.start >> t.size >> mode >> t.session) || (mode != "data" && mode != "audio"))
            return Parsed::kBad;
        t.audio = mode == "audio";
        // Tracks keep the order of their lines, and sessionCount and lastSessionStart depend on
        // the last line belonging to the latest session.
        d.tracks.push_back(t);
    } else {
        return Parsed::kNotMine;
    }
    return Parsed::kDone;
}

// The faults armed on the drive.
Parsed parseFaultKey(Drive &d, const std::string &key, const std::string &value) {
    int64_t n;
    if (key == "fault-not-ready") {
        if (!parseInt(value, n) || n < 0) return Parsed::kBad;
        d.faultNotReady = static_cast<int>(n);
    } else if (key == "fault-no-medium") {
        d.faultNoMedium = value == "yes";
    } else if (key == "fault-reload") {
        d.faultReload = value == "yes";
    } else if (key == "fault-high-speed") {
        d.faultHighSpeed = value == "yes";
    } else if (key == "fault-corrupt-after-write") {
        d.faultCorrupt = value == "yes";
    } else if (key == "fault-write-error") {
        std::istringstream f(value);
        f >> std::hex >> d.faultKey >> d.faultCode >> d.faultQual;
        // Tested before the text is read, because getline fails when nothing follows the three
        // numbers, and a fault without text is allowed.
        if (!f) return Parsed::kBad;
        std::getline(f, d.faultText);
        d.faultText = trim(d.faultText);
        d.faultWrite = true;
    } else {
        return Parsed::kNotMine;
    }
    return Parsed::kDone;
}

}  // namespace

// Offers each line to the three key groups in turn, going on to the next while the answer is
// kNotMine; a key no group claims ends up in extra. A repeated key overwrites the earlier value,
// except for tracks and unknown keys, which add up. Missing keys keep the defaults of Drive, but
// the device line is required.
Drive parseDrive(const std::string &text) {
    Drive d;
    bool haveDevice = false;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // A comment needs its # in the first column. Comments and blank lines are not kept, so
        // they are gone once the drive is saved again.
        if (trim(line).empty() || line[0] == '#') continue;
        // Splits at the first colon, so a value may contain colons of its own.
        size_t colon = line.find(':');
        if (colon == std::string::npos) throw Error("line " + std::to_string(lineNo) + ": no key");
        std::string key = trim(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        Parsed r = parseDriveKey(d, key, value);
        if (r == Parsed::kNotMine) r = parseDiscKey(d, key, value);
        if (r == Parsed::kNotMine) r = parseFaultKey(d, key, value);
        if (r == Parsed::kBad)
            throw Error("line " + std::to_string(lineNo) + ": bad value for " + key + ": " + value);
        // Lets formatDrive write the line back, where dropping it would lose data at the next
        // save.
        if (r == Parsed::kNotMine) d.extra.emplace_back(key, value);
        if (key == "device") haveDevice = true;
    }
    if (!haveDevice) throw Error("no device line");
    return d;
}

// With wait the call blocks until the lock is free. Without it, a lock held elsewhere is no error:
// the object comes back without the lock, and the caller has to ask held().
FileLock::FileLock(const std::string &path, bool wait) {
    // The lock lasts as long as some copy of this descriptor is open. Close-on-exec keeps a
    // program started meanwhile from holding it on.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw Error(sysError("cannot open lock file", path));
    int r;
    do r = flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB));
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        close(fd_);
        fd_ = -1;
        if (errno != EWOULDBLOCK) throw Error(sysError("cannot lock", path));
    }
}

FileLock &FileLock::operator=(FileLock &&o) noexcept {
    if (this != &o) {
        // Closing the old descriptor gives up the lock held so far before the other one is taken
        // over.
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) close(fd_);
}

StateDir::StateDir(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    // Checked after the trailing slashes are cut; the root directory "/" keeps its single slash
    // and passes.
    if (root_.empty()) throw Error("empty state directory name");
    // The root has to exist before its subdirectories. Its own parent is not created, so a missing
    // parent is an error.
    makeDir(root_);
    makeDir(root_ + "/drives");
    makeDir(root_ + "/media");
    makeDir(root_ + "/dev");
    std::string empty = root_ + "/empty";
    // The dev/ links of drives with nothing to read point at this file, so it must exist before
    // refreshLinks runs.
    int fd = open(empty.c_str(), O_WRONLY | O_CREAT, 0666);
    if (fd < 0) throw Error(sysError("cannot create", empty));
    close(fd);
}

StateDir StateDir::fromEnv() {
    const char *dir = std::getenv("VDRIVE_DIR");
    // An empty variable counts as unset.
    if (dir == nullptr || *dir == '\0') throw Error("VDRIVE_DIR is not set");
    return StateDir(dir);
}

std::string StateDir::drivePath(const Address &a) const {
    return root_ + "/drives/" + a.text();
}
std::string StateDir::busyPath(const Address &a) const {
    return drivePath(a) + ".busy";
}
std::string StateDir::audioPath(const Address &a, int track) const {
    char buf[16];
    // At least two digits, so track 3 of drive 0,1,0 is media/0,1,0.t03.cdda. discardMediaFiles
    // goes through this method too, which keeps the names in step.
    std::snprintf(buf, sizeof buf, ".t%02d.cdda", track);
    return root_ + "/media/" + a.text() + buf;
}
std::string StateDir::imagePath(const Drive &d) const {
    // The path is the user's own file here, so whatever writes to it, corruptTrack included,
    // changes the master itself.
    if (d.medium == Medium::Master) return d.master;
    return root_ + "/media/" + d.addr.text() + ".img";
}
std::string StateDir::rawDevice(int index) const {
    return root_ + "/dev/scd" + std::to_string(index);
}

// Reads every drive file afresh on each call; nothing is cached. One unreadable or malformed file
// makes the whole call throw, and with it find, get, indexOf, save and refreshLinks.
std::vector<Drive> StateDir::loadAll() const {
    std::vector<Drive> drives;
    DIR *dir = opendir((root_ + "/drives").c_str());
    if (dir == nullptr) throw Error(sysError("cannot open", root_ + "/drives"));
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        auto a = parseAddress(name);
        // Comparing with the canonical text also drops names that parse but are written
        // differently: "1,2" reads as 1,2,0 and would stand for the same drive as the file
        // "1,2,0".
        if (!a || a->text() != name) continue;  // .busy, .tmp and strays
        try {
            drives.push_back(parseDrive(readFile(drivePath(*a))));
        } catch (const Error &err) {
            // The directory handle has no destructor to close it, so it is closed before the error
            // leaves the loop.
            closedir(dir);
            throw Error(drivePath(*a) + ": " + err.what());
        }
    }
    closedir(dir);
    // readdir gives no useful order. The sort makes the scan index stable, and that index is the N
    // of dev/scdN.
    std::sort(drives.begin(), drives.end(),
              [](const Drive &x, const Drive &y) { return x.addr < y.addr; });
    return drives;
}

std::optional<Drive> StateDir::find(const Address &a) const {
    for (auto &d : loadAll())
        if (d.addr == a) return d;
    return std::nullopt;
}

Drive StateDir::get(const Address &a) const {
    auto d = find(a);
    if (!d) throw Error("no drive " + a.text() + " in " + root_);
    return *d;
}

// Gives -1 for an unknown drive. An index holds just until a drive is added or removed before it.
int StateDir::indexOf(const Address &a) const {
    auto all = loadAll();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].addr == a) return static_cast<int>(i);
    return -1;
}

// Takes no lock itself: the caller should hold lock() from reading the drive until this returns,
// or a change made in between is lost.
void StateDir::save(const Drive &d) const {
    writeFileAtomically(drivePath(d.addr), formatDrive(d));
    // All links are refreshed, not just this drive's, since a new drive can shift the index of
    // those behind it.
    refreshLinks();
}

namespace {

void pointLink(const std::string &link, const std::string &target) {
    char cur[4096];
    ssize_t n = readlink(link.c_str(), cur, sizeof cur - 1);
    // A link that is already right is left untouched. readlink adds no final zero, so the string
    // is built from the returned length.
    if (n >= 0 && std::string(cur, static_cast<size_t>(n)) == target) return;
    // A new link renamed over the old one, so that a reader never finds
    // the device missing.
    std::string tmp = link + ".tmp";
    // symlink fails on an existing name, so a leftover from an interrupted run has to go first.
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0) throw Error(sysError("cannot create", tmp));
    if (rename(tmp.c_str(), link.c_str()) != 0) throw Error(sysError("cannot rename", tmp));
}

}  // namespace

// Recomputes each link from the saved drives, so it can be run again at any time with the same
// result.
void StateDir::refreshLinks() const {
    auto all = loadAll();
    for (size_t i = 0; i < all.size(); ++i) {
        const Drive &d = all[i];
        // Relative to dev/, where the link lies. It stays in force for an empty drive, an open
        // tray and a Master medium without a file.
        std::string target = "../empty";
        if (d.hasMedium() && !d.trayOpen) {
            if (d.medium != Medium::Master)
                target = "../media/" + d.addr.text() + ".img";
            else if (!d.master.empty())
                target = d.master;
        }
        pointLink(rawDevice(static_cast<int>(i)), target);
        // A path lies anywhere: its link cannot be relative to dev/.
        if (!d.path.empty())
            pointLink(d.path, target[0] == '/' ? target : root_ + "/dev/" + target);
    }
    // Removes the links of drives that are gone. Going from three drives to two removes scd2 and
    // stops at scd3, where unlink fails; this relies on the links being numbered without holes.
    for (size_t i = all.size();; ++i) {
        if (unlink(rawDevice(static_cast<int>(i)).c_str()) != 0) break;
    }
}

// Results are ignored because most of these files normally do not exist. The loop covers 99
// tracks, the most a CD can have.
void StateDir::discardMediaFiles(const Address &a) const {
    unlink((root_ + "/media/" + a.text() + ".img").c_str());
    for (int t = 1; t <= 99; ++t) unlink(audioPath(a, t).c_str());
}

namespace {

uint32_t le32(const unsigned char *p) {
    // The top byte is cast first because shifting it by 24 as a signed int could overflow.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The largest file below a directory extent: its first byte and its size.
void largestFile(int fd, int64_t block, int64_t bytes, int depth, int64_t &at, int64_t &size) {
    // at and size carry the best file so far through the whole recursion. The limits of 16 levels
    // and 16 MiB for a directory keep a damaged or looping file system from using up the stack or
    // memory.
    if (depth > 16 || bytes <= 0 || bytes > (16 << 20)) return;
    std::vector<unsigned char> data(static_cast<size_t>(bytes));
    if (pread(fd, data.data(), data.size(), block * kDataBlockSize) != static_cast<ssize_t>(bytes))
        return;
    for (size_t p = 0; p < data.size();) {
        size_t len = data[p];
        if (len == 0) {
            // Directory records do not cross a block boundary, and a zero length marks the unused
            // rest of a block. At position 2000 the scan goes on at 2048.
            p = (p / kDataBlockSize + 1) * kDataBlockSize;
            continue;
        }
        // A record has 33 fixed bytes and at least one of name. The check also keeps the reads
        // below inside the buffer.
        if (len < 34 || p + len > data.size()) return;
        const unsigned char *r = data.data() + p;
        p += len;
        // The one-byte names 0 and 1 stand for the directory itself and its parent; following them
        // would walk in circles.
        if (r[32] == 1 && (r[33] == 0 || r[33] == 1)) continue;
        int64_t extent = le32(r + 2), length = le32(r + 10);
        // Bit 1 of the flags marks a directory. For files the comparison is strict, so the first
        // of equally large files wins and empty ones never count.
        if (r[25] & 2)
            largestFile(fd, extent, length, depth + 1, at, size);
        else if (length > size)
            at = extent * kDataBlockSize, size = length;
    }
}

}  // namespace

int64_t corruptTrack(const StateDir &dir, const Drive &d, const Track &t, int trackNumber) {
    std::string path = t.audio ? dir.audioPath(d.addr, trackNumber) : dir.imagePath(d);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw Error(sysError("cannot open", path));
    int64_t at = -1, size = 0;
    if (!t.audio) {
        unsigned char pvd[kDataBlockSize];
        // An ISO 9660 volume has its primary descriptor, type 1 with the mark CD001, 16 blocks
        // into the track. The root directory's record lies at byte 156 of it, with the extent at 2
        // and the length at 10, as in any other record.
        if (pread(fd, pvd, sizeof pvd, (t.start + 16) * kDataBlockSize) == kDataBlockSize &&
            pvd[0] == 1 && std::memcmp(pvd + 1, "CD001", 5) == 0)
            largestFile(fd, le32(pvd + 156 + 2), le32(pvd + 156 + 10), 0, at, size);
    }
    // Reached for audio, for data without such a file system, and for one in which no file with
    // content was found.
    if (at < 0) {
        int blockSize = t.audio ? kAudioBlockSize : kDataBlockSize;
        // An audio file holds one track and starts at 0, while data tracks share the image and lie
        // at their block number. A data track of 10 blocks from block 100 gives 204800 plus half
        // of 20480, so byte 215040 is changed.
        at = (t.audio ? 0 : t.start * kDataBlockSize);
        size = t.size * blockSize;
    }
    int64_t offset = at + size / 2;
    unsigned char byte = 0;
    bool done = pread(fd, &byte, 1, offset) == 1;
    // Inverting all the bits makes the byte differ from what it was, whatever its value.
    byte ^= 0xFF;
    done = done && pwrite(fd, &byte, 1, offset) == 1;
    close(fd);
    if (!done) throw Error(sysError("cannot change", path));
    return offset;
}

// Tries the readings in order: an address, a drive's own path, then a raw device whose number is
// the scan index. Gives nothing when none fits.
std::optional<Address> resolveDevice(const StateDir &dir, const std::string &text) {
    std::string s = text;
    // Transport prefixes such as ATA: or ATAPI: select a libscg transport on
    // a real machine; the emulated bus has just one.
    size_t colon = s.rfind(':');
    // "ATA:1,0,0" leaves "1,0,0". The shortened text serves for the address alone; the path and
    // raw device steps use the argument as given.
    if (colon != std::string::npos) s = s.substr(colon + 1);
    if (auto a = parseAddress(s)) return a;
    if (!text.empty() && text[0] == '/') {
        for (const auto &d : dir.loadAll())
            if (d.path == text) return d.addr;
    }
    // Turns /dev/sr1 into the dev/scd1 below the state directory. An argument already in that form
    // comes back unchanged, so both meet the same prefix test.
    std::string raw = resolveRawPath(dir, text);
    std::string prefix = dir.root() + "/dev/scd";
    if (raw.compare(0, prefix.size(), prefix) == 0) {
        int64_t n;
        if (parseInt(raw.substr(prefix.size()), n)) {
            auto all = dir.loadAll();
            // The number comes from the user, so it is checked against the drives there are before
            // it is used as an index.
            if (n >= 0 && n < static_cast<int64_t>(all.size())) return all[n].addr;
        }
    }
    return std::nullopt;
}

std::string resolveRawPath(const StateDir &dir, const std::string &path) {
    for (const char *prefix : {"/dev/scd", "/dev/sr"}) {
        std::string p = prefix;
        if (path.compare(0, p.size(), p) != 0) continue;
        int64_t n;
        if (!parseInt(path.substr(p.size()), n) || n < 0) continue;
        std::string emulated = dir.rawDevice(static_cast<int>(n));
        struct stat st;
        // lstat looks at the link itself, so a device counts as present even while the image it
        // points at does not exist. With no such link the path is returned as it came, and may
        // name a real device.
        if (lstat(emulated.c_str(), &st) == 0) return emulated;
    }
    return path;
}

void say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// Pipes can deliver less than asked, so it reads on until n bytes or the end. The end of the input
// is no error: the result is true with got below n, or 0 if nothing was left. got is also valid
// after a failure.
bool readFully(int fd, char *buf, size_t n, size_t &got) {
    got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace vdrive
