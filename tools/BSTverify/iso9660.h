// Reading the ISO 9660 file system of a disc through a descriptor: volume
// descriptor, directory records, Rock Ridge names and relocated directories,
// and where the last session of a multi-session disc starts.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace bstverify {

constexpr int kBlockSize = 2048;

// The disc cannot be read as a file system; the message says why.
class DiscError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Extent {
    int64_t block = 0;
    int64_t bytes = 0;
};

struct Entry {
    std::string name;
    bool directory = false;
    // A file's data, in order (a file larger than 4 GB has several).
    std::vector<Extent> extents;
    int64_t size() const;
    // First block of its data or of its directory.
    int64_t firstBlock() const { return extents.empty() ? 0 : extents.front().block; }
};

class Iso9660 {
  public:
    // fd stays owned by the caller. Reads the volume descriptor of the last
    // session; throws DiscError when there is none.
    Iso9660(int fd, int64_t sessionStart);

    // The entries of a directory (a directory Entry, or the root), by name.
    std::map<std::string, Entry> list(const Entry &directory) const;
    const Entry &root() const { return root_; }
    bool rockRidge() const { return rockRidge_; }
    // Names come from the Joliet tree (as UTF-8): a disc without Rock Ridge
    // keeps its long names there.
    bool joliet() const { return joliet_; }
    // Blocks the file system covers, counted from the disc's first block.
    int64_t volumeBlocks() const { return volumeBlocks_; }
    int64_t sessionStart() const { return sessionStart_; }

    // Reads exactly n bytes at a byte offset of the disc; false at the end
    // of the disc, throws DiscError on a read error.
    bool read(int64_t offset, void *buffer, size_t n) const;

  private:
    void findRockRidge();
    std::vector<unsigned char> readBlocks(int64_t block, int64_t bytes) const;
    void parseSystemUse(const unsigned char *su, size_t len, Entry &entry, bool &relocated,
                        int64_t &childLink, std::string &name, int depth) const;

    int fd_;
    int64_t sessionStart_;
    int64_t volumeBlocks_ = 0;
    Entry root_;
    bool rockRidge_ = false;
    bool joliet_ = false;
    int suspSkip_ = 0;
};

// Where the sessions of the disc start, the last one last: the volume
// descriptors found past the end of each session's file system, and what
// the drive says of its last session.
std::vector<int64_t> sessionStarts(int fd);

// A file name as the Joliet tree holds it, in UTF-8. genisoimage reads
// names in the character set of its locale: in a UTF-8 locale valid UTF-8
// stands as it is, otherwise every byte is an ISO 8859-1 character.
std::string jolietForm(const std::string &name, bool utf8Locale);
// A file name as a plain ISO 9660 tree holds it: upper case, characters
// outside A-Z, 0-9 and "_" made "_" but the last dot, at most 31 characters.
std::string isoForm(const std::string &name);

// The volume's size in bytes from the descriptor at block 16, or -1.
int64_t isoVolumeBytes(int fd);

}  // namespace bstverify
