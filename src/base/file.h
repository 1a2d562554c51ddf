// Path names: the last component, lookup along PATH, directory creation,
// and files replaced whole.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/string.h"

class File {
  public:
    explicit File(const char *path);
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    ~File();

    String &getPath() { return path; }
    // The part after the last '/'.
    String &getName();
    // Looks a bare program name up along PATH; a name with a '/' is taken as
    // it stands. Returns the (possibly replaced) path text.
    const char *findInPath();
    // Creates every missing prefix of the path, mode 0700.
    bool mkdirs();

  private:
    String path;
    String *name;
};

// Creates every directory on the way to the last component, mode 0700; the
// last component itself is left alone.
void makeParentDirs(const char *path);
inline void makeParentDirs(const String &path) {
    makeParentDirs(String(path).c_str());
}

// A descriptor closed with its owner.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int descriptor) : fd(descriptor) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }
    void reset(int descriptor = -1);
    int get() const { return fd; }
    // Hands the descriptor over; this one is then empty.
    int release() {
        int held = fd;
        fd = -1;
        return held;
    }
    explicit operator bool() const { return fd >= 0; }

  private:
    int fd = -1;
};

// Writes text to path so that a crash leaves either the old file or the new
// one whole: the text goes to path + ".new", is flushed to disk and renamed
// over path. Writers of one path must take turns, since they share the
// temporary name. False (errno set, the old file untouched) on failure.
bool replaceFile(const std::string &path, const std::string &text, mode_t mode = 0600);
