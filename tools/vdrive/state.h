// Drive state shared by the vdrive control command and the tool stand-ins.
//
// Layout of the state directory (VDRIVE_DIR):
//   lock               flock()ed for every read-modify-write of the state
//   empty              an empty file: what a raw device reads with no disc
//   drives/B,T,L       one text file per drive, "key: value" lines
//   drives/B,T,L.busy  flock()ed by a tool for as long as it records
//   media/B,T,L.img    the disc image, data block N at byte N*2048
//   media/B,T,L.tNN.cdda  raw audio of track NN (2352 bytes per block)
//   dev/scdN           symlink to what the drive with scan index N reads
//   (a drive's path)   the same symlink where a drive is also named by a path
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vdrive {

// Thrown for anything the user did wrong or the state directory refuses;
// the message is meant to be shown as it stands.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A BD writer writes BD-R and BD-RE and, as such drives do, DVD and CD media.
enum class Kind { CdWriter, DvdWriter, CdReader, DvdReader, BdWriter };
enum class Medium { None, CdR, CdRw, DvdRw, DvdR, Master, BdR, BdRe };

const char *kindName(Kind k);
const char *mediumName(Medium m);
std::optional<Medium> parseMedium(const std::string &s);

inline constexpr int64_t kCd74Blocks = 333000;
inline constexpr int64_t kCd80Blocks = 360000;
// What wodim takes for the largest CD there is (90 minutes, less its
// lead-out); data beyond it "will not fit on any disk".
inline constexpr int64_t kLargestCdBlocks = 405000 - 300;
inline constexpr int64_t kDvdBlocks = 2295104;
// Single and dual layer BD (25 and 50 GB), as READ CAPACITY reports them.
inline constexpr int64_t kBd25Blocks = 12219392;
inline constexpr int64_t kBd50Blocks = 24438784;
// Lead-out, lead-in and pregap between sessions on a CD.
inline constexpr int64_t kFirstSessionGap = 11400;
inline constexpr int64_t kLaterSessionGap = 6900;
inline constexpr int kDataBlockSize = 2048;
inline constexpr int kAudioBlockSize = 2352;

struct Address {
    int bus = 0, target = 0, lun = 0;
    std::string text() const;
    auto operator<=>(const Address &) const = default;
};
// Accepts "B,T,L" and "B,T" (lun 0).
std::optional<Address> parseAddress(const std::string &s);

struct Track {
    int64_t start = 0;  // first block
    int64_t size = 0;   // blocks
    bool audio = false;
    int session = 1;
};

struct Drive {
    Address addr;
    // The device path the drive is also known by (as /dev/sr0 is on a real
    // machine), empty when it has none: a file anywhere the user chooses,
    // which the state keeps pointing at what the drive reads.
    std::string path;
    Kind kind = Kind::CdWriter;
    std::string vendor, product, revision;
    double speed = 0;  // 0: as fast as the machine; 1: 75 blocks a second on a CD
    bool trayOpen = false;
    // How often the tray has opened: a watcher that polls "tray" may miss
    // a tray that was open only for a moment, the count never does.
    int64_t trayOpenings = 0;
    Medium medium = Medium::None;
    int64_t capacity = 0;  // blocks
    bool closed = false;   // fixated without -multi: nothing more can be added
    // A BD-RE is formatted before it takes data (growisofs does it when
    // dvd+rw-format has not); a fresh one is not.
    bool formatted = false;
    std::string master;  // image file of a Master medium
    std::vector<Track> tracks;
    int faultNotReady = 0;
    bool faultNoMedium = false;
    // The drive cannot load the disc itself: the next write or blank asks
    // for it to be re-loaded by hand, and nobody answers.
    bool faultReload = false;
    // The disc is a high speed medium this writer cannot write.
    bool faultHighSpeed = false;
    bool faultWrite = false;
    // The next write leaves a damaged disc behind: a byte of its largest
    // file (or of its track) is flipped once the write has ended well.
    bool faultCorrupt = false;
    int faultKey = 0, faultCode = 0, faultQual = 0;
    std::string faultText;
    // Keys this version does not know, kept so that newer tools sharing the
    // directory lose nothing when an older one rewrites the file.
    std::vector<std::pair<std::string, std::string>> extra;

    bool isWriter() const {
        return kind == Kind::CdWriter || kind == Kind::DvdWriter || kind == Kind::BdWriter;
    }
    bool isDvdDrive() const {
        return kind == Kind::DvdWriter || kind == Kind::DvdReader || kind == Kind::BdWriter;
    }
    bool isBdDrive() const { return kind == Kind::BdWriter; }
    bool hasMedium() const { return medium != Medium::None; }
    bool dvdMedium() const { return medium == Medium::DvdRw || medium == Medium::DvdR; }
    bool bdMedium() const { return medium == Medium::BdR || medium == Medium::BdRe; }
    // What growisofs writes: DVD+RW, DVD+R and BD.
    bool growisofsMedium() const { return dvdMedium() || bdMedium(); }
    bool erasable() const {
        return medium == Medium::CdRw || medium == Medium::DvdRw || medium == Medium::BdRe;
    }
    bool blank() const { return tracks.empty(); }
    int sessionCount() const { return tracks.empty() ? 0 : tracks.back().session; }
    int64_t dataEnd() const;           // block after the last track
    int64_t lastSessionStart() const;  // first block of the last session
    // Where the next session would start, or nothing when the disc takes no more.
    std::optional<int64_t> nextWritable() const;
    // Takes the disc out of the drive; the tray stays as it is.
    void removeMedium();
    // Opens or closes the tray, counting the openings.
    void setTray(bool open);
};

// Which drive kinds a product text makes the daemon's scan see as a writer.
bool productLooksLikeWriter(const std::string &product);

std::string formatDrive(const Drive &d);
Drive parseDrive(const std::string &text);

// An exclusive flock on a file, released by the destructor.
class FileLock {
  public:
    FileLock() = default;
    FileLock(const std::string &path, bool wait);
    FileLock(FileLock &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileLock &operator=(FileLock &&o) noexcept;
    ~FileLock();
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

class StateDir {
  public:
    // Creates the directory skeleton when missing.
    explicit StateDir(std::string root);
    // From VDRIVE_DIR; throws when it is not set.
    static StateDir fromEnv();

    const std::string &root() const { return root_; }
    FileLock lock() const { return FileLock(root_ + "/lock", true); }

    // All drives in scan order (bus, target, lun); the position is the index.
    std::vector<Drive> loadAll() const;
    std::optional<Drive> find(const Address &a) const;
    Drive get(const Address &a) const;  // throws when there is no such drive
    int indexOf(const Address &a) const;
    // Writes the drive file atomically and refreshes the dev/ links.
    void save(const Drive &d) const;
    void refreshLinks() const;

    std::string drivePath(const Address &a) const;
    std::string busyPath(const Address &a) const;
    std::string imagePath(const Drive &d) const;  // the master file for a Master medium
    std::string audioPath(const Address &a, int track) const;
    std::string rawDevice(int index) const;
    // Removes the disc image and audio files of a drive (not a master's file).
    void discardMediaFiles(const Address &a) const;

  private:
    std::string root_;
};

// Flips one byte of a track just written: the middle byte of the largest
// file of its ISO 9660 file system, or of the track itself when it has none.
// Returns the byte offset in the image (or audio file) that was changed.
int64_t corruptTrack(const StateDir &dir, const Drive &d, const Track &t, int trackNumber);

// Maps a device argument (B,T,L, a drive's path, /dev/scdN, /dev/srN,
// VDRIVE_DIR/dev/scdN) to a drive.
std::optional<Address> resolveDevice(const StateDir &dir, const std::string &text);
// Maps /dev/scdN and /dev/srN to the emulated raw device when one exists.
std::string resolveRawPath(const StateDir &dir, const std::string &path);

// What the stand-ins share with each other.
// The DVD and BD tools end a run that gave up before writing with
// 0x80 | errno, as growisofs does.
constexpr int fatalStart(int error) {
    return 0x80 | error;
}
// Prints on standard error, where cdrdao and the DVD tools say everything.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Reads up to n bytes, fewer only at the end of the input; got is what
// came. False on a read error.
bool readFully(int fd, char *buf, size_t n, size_t &got);

}  // namespace vdrive
