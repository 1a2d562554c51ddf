// The ISO 9660 reader of the verify tool: volume descriptor, directory
// records, Rock Ridge names, relocated directories and the last session.
#include "iso9660.h"

#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bstverify {

namespace {

constexpr int64_t kDescriptorBlock = 16;
// How far past the end of a session's file system the next session may
// begin: a CD's lead-out, lead-in and pregap (11400 blocks after the first
// session) and the padding of a small track, with room to spare.
constexpr int64_t kNextSessionWindow = 16384;
// Rock Ridge entries may continue in further areas; a disc that chains them
// without end is broken.
constexpr int kMaxContinuations = 16;

uint32_t le32(const unsigned char *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool isPrimaryDescriptor(const unsigned char *b) {
    return b[0] == 1 && std::memcmp(b + 1, "CD001", 5) == 0;
}

// Reads n bytes at offset; the count read (short only at the end).
ssize_t readAt(int fd, void *buffer, size_t n, int64_t offset) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, static_cast<char *>(buffer) + got, n - got, offset + got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// The volume space size of a primary descriptor at block, or -1.
int64_t volumeAt(int fd, int64_t block) {
    unsigned char b[kBlockSize];
    if (readAt(fd, b, sizeof b, block * kBlockSize) != kBlockSize) return -1;
    if (!isPrimaryDescriptor(b)) return -1;
    return le32(b + 80);
}

Entry entryFromRecord(const unsigned char *r) {
    Entry e;
    e.directory = (r[25] & 2) != 0;
    e.extents.push_back(Extent{le32(r + 2), le32(r + 10)});
    return e;
}

// The ISO 9660 name without its version and without the dot that a name
// without extension keeps.
std::string plainName(const unsigned char *id, size_t len) {
    std::string name(reinterpret_cast<const char *>(id), len);
    size_t semicolon = name.find(';');
    if (semicolon != std::string::npos) name.erase(semicolon);
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

// The start of a session whose primary descriptor lies in the window after
// block end, or -1: its root directory must lie in the session itself.
int64_t findDescriptor(int fd, int64_t end) {
    std::vector<unsigned char> chunk(512 * kBlockSize);
    for (int64_t block = end + kDescriptorBlock; block < end + kNextSessionWindow;) {
        ssize_t got = readAt(fd, chunk.data(), chunk.size(), block * kBlockSize);
        if (got < kBlockSize) return -1;
        int64_t blocks = got / kBlockSize;
        for (int64_t i = 0; i < blocks; i++) {
            const unsigned char *b = chunk.data() + i * kBlockSize;
            int64_t start = block + i - kDescriptorBlock;
            if (isPrimaryDescriptor(b) && le32(b + 156 + 2) > block + i) return start;
        }
        block += blocks;
    }
    return -1;
}

void appendUtf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A Joliet name (UCS-2, big-endian) in UTF-8, without its version.
std::string jolietName(const unsigned char *id, size_t len) {
    std::string name;
    for (size_t i = 0; i + 1 < len; i += 2) {
        uint32_t c = (id[i] << 8) | id[i + 1];
        if (c == ';') break;
        appendUtf8(name, c);
    }
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

bool validUtf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

}  // namespace

std::string jolietForm(const std::string &name, bool utf8Locale) {
    if (utf8Locale && validUtf8(name)) return name;
    std::string out;
    for (unsigned char c : name) appendUtf8(out, c);
    return out;
}

std::string isoForm(const std::string &name) {
    size_t dot = name.rfind('.');
    std::string out;
    for (size_t i = 0; i < name.size(); i++) {
        char c = name[i];
        if (c >= 'a' && c <= 'z')
            out += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || i == dot)
            out += c;
        else
            out += '_';
    }
    if (out.size() > 31) out.resize(31);
    return out;
}

int64_t Entry::size() const {
    int64_t total = 0;
    for (const Extent &x : extents) total += x.bytes;
    return total;
}

Iso9660::Iso9660(int fd, int64_t sessionStart) : fd_(fd), sessionStart_(sessionStart) {
    unsigned char pvd[kBlockSize];
    int64_t at = (sessionStart + kDescriptorBlock) * kBlockSize;
    ssize_t got = readAt(fd, pvd, sizeof pvd, at);
    if (got < 0)
        throw DiscError(std::string("cannot read the volume descriptor: ") + strerror(errno));
    if (got != kBlockSize || !isPrimaryDescriptor(pvd))
        throw DiscError("no ISO 9660 file system on the disc");
    if ((pvd[128] | (pvd[129] << 8)) != kBlockSize)
        throw DiscError("the file system's block size is not 2048");
    volumeBlocks_ = le32(pvd + 80);
    root_ = entryFromRecord(pvd + 156);
    root_.directory = true;
    findRockRidge();

    if (!rockRidge_) {
        // No Rock Ridge: the Joliet tree, when there is one, has the names.
        for (int64_t block = kDescriptorBlock + 1; block < kDescriptorBlock + 32; block++) {
            unsigned char vd[kBlockSize];
            if (readAt(fd, vd, sizeof vd, (sessionStart + block) * kBlockSize) != kBlockSize ||
                std::memcmp(vd + 1, "CD001", 5) != 0 || vd[0] == 255)
                break;
            if (vd[0] == 2 && vd[88] == '%' && vd[89] == '/' &&
                (vd[90] == '@' || vd[90] == 'C' || vd[90] == 'E')) {
                joliet_ = true;
                root_ = entryFromRecord(vd + 156);
                root_.directory = true;
                break;
            }
        }
    }
}

void Iso9660::findRockRidge() {
    // Rock Ridge announces itself in the "." record of the root: an SP
    // entry, which also says how many bytes of every system use area to skip.
    std::vector<unsigned char> dir = readBlocks(root_.firstBlock(), kBlockSize);
    const unsigned char *r = dir.data();
    size_t len = r[0];
    if (len >= 34 && len <= dir.size()) {
        size_t fi = r[32];
        size_t su = 33 + fi + ((fi & 1) == 0 ? 1 : 0);
        if (su + 7 <= len && r[su] == 'S' && r[su + 1] == 'P' && r[su + 4] == 0xBE &&
            r[su + 5] == 0xEF) {
            rockRidge_ = true;
            suspSkip_ = r[su + 6];
        }
    }
}

bool Iso9660::read(int64_t offset, void *buffer, size_t n) const {
    ssize_t got = readAt(fd_, buffer, n, offset);
    if (got < 0)
        throw DiscError("read error at byte offset " + std::to_string(offset) + ": " +
                        strerror(errno));
    return static_cast<size_t>(got) == n;
}

std::vector<unsigned char> Iso9660::readBlocks(int64_t block, int64_t bytes) const {
    int64_t rounded = (bytes + kBlockSize - 1) / kBlockSize * kBlockSize;
    std::vector<unsigned char> data(static_cast<size_t>(rounded));
    if (rounded > 0 && !read(block * kBlockSize, data.data(), data.size()))
        throw DiscError("a directory at block " + std::to_string(block) +
                        " lies beyond the end of the disc");
    return data;
}

void Iso9660::parseSystemUse(const unsigned char *su, size_t len, Entry &entry, bool &relocated,
                             int64_t &childLink, std::string &name, int depth) const {
    size_t p = 0;
    while (p + 4 <= len) {
        const unsigned char *e = su + p;
        size_t elen = e[2];
        if (elen < 4 || p + elen > len) break;
        if (e[0] == 'N' && e[1] == 'M' && elen >= 5) {
            // Flags 2 and 4 name "." and ".."; the rest is the name, in
            // pieces when flag 1 says more follows.
            if ((e[4] & 6) == 0) name.append(reinterpret_cast<const char *>(e + 5), elen - 5);
        } else if (e[0] == 'C' && e[1] == 'L' && elen >= 12) {
            childLink = le32(e + 4);
        } else if (e[0] == 'R' && e[1] == 'E') {
            relocated = true;
        } else if (e[0] == 'C' && e[1] == 'E' && elen >= 28 && depth < kMaxContinuations) {
            int64_t block = le32(e + 4), offset = le32(e + 12), length = le32(e + 20);
            std::vector<unsigned char> area = readBlocks(block, offset + length);
            parseSystemUse(area.data() + offset, static_cast<size_t>(length), entry, relocated,
                           childLink, name, depth + 1);
        } else if (e[0] == 'S' && e[1] == 'T') {
            break;
        }
        p += elen;
    }
}

std::map<std::string, Entry> Iso9660::list(const Entry &directory) const {
    std::map<std::string, Entry> entries;
    std::vector<unsigned char> data = readBlocks(directory.firstBlock(), directory.size());
    size_t end = static_cast<size_t>(directory.size());
    std::string previous;  // the name a multi-extent file continues under
    bool continues = false;
    for (size_t p = 0; p < end;) {
        const unsigned char *r = data.data() + p;
        size_t len = r[0];
        if (len == 0) {
            // Records do not cross a block: the rest of this one is empty.
            p = (p / kBlockSize + 1) * kBlockSize;
            continue;
        }
        if (len < 34 || p + len > data.size()) throw DiscError("a broken directory record");
        p += len;
        size_t fi = r[32];
        if (33 + fi > len) throw DiscError("a broken directory record");
        if (fi == 1 && (r[33] == 0 || r[33] == 1)) continue;  // "." and ".."
        if ((r[25] & 4) != 0) continue;                       // associated file
        Entry entry = entryFromRecord(r);
        std::string name;
        bool relocated = false;
        int64_t childLink = -1;
        if (rockRidge_) {
            size_t su = 33 + fi + ((fi & 1) == 0 ? 1 : 0) + static_cast<size_t>(suspSkip_);
            if (su < len) parseSystemUse(r + su, len - su, entry, relocated, childLink, name, 0);
        }
        if (name.empty()) name = joliet_ ? jolietName(r + 33, fi) : plainName(r + 33, fi);
        bool more = (r[25] & 0x80) != 0;
        if (continues && name == previous) {
            entries[name].extents.push_back(entry.extents.front());
            continues = more;
            continue;
        }
        continues = more;
        previous = name;
        // A directory deeper than ISO 9660 allows is moved elsewhere; the
        // link stands where it belongs, the moved one is hidden.
        if (relocated) continue;
        if (childLink >= 0) {
            std::vector<unsigned char> moved = readBlocks(childLink, kBlockSize);
            entry = entryFromRecord(moved.data());
            entry.directory = true;
        }
        entry.name = name;
        entries[name] = entry;
    }
    return entries;
}

int64_t isoVolumeBytes(int fd) {
    int64_t blocks = volumeAt(fd, kDescriptorBlock);
    return blocks < 0 ? -1 : blocks * kBlockSize;
}

std::vector<int64_t> sessionStarts(int fd) {
    // Each further session's descriptor lies a little past the end of the
    // session before it. genisoimage counts a later session's size from its
    // own start; other makers count from block 0. On a drive the gaps
    // between sessions cannot be read: there the drive names the last.
    std::vector<int64_t> starts;
    int64_t start = 0;
    for (;;) {
        starts.push_back(start);
        int64_t volume = volumeAt(fd, start + kDescriptorBlock);
        if (volume < 0) break;
        int64_t found = findDescriptor(fd, start + volume);
        if (found < 0 && volume > start) found = findDescriptor(fd, volume);
        if (found < 0) break;
        start = found;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        struct cdrom_multisession ms;
        std::memset(&ms, 0, sizeof ms);
        ms.addr_format = CDROM_LBA;
        if (ioctl(fd, CDROMMULTISESSION, &ms) == 0 && ms.xa_flag && ms.addr.lba > starts.back())
            starts.push_back(ms.addr.lba);
    }
    return starts;
}

}  // namespace bstverify
