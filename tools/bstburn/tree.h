// The files a data disc is made of, found by one walk over the paths the
// user named, before anything is sent.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bstburn {

struct Entry {
    std::string name;   // the path on the disc, without a leading "/"
    std::string local;  // where the client reads it
    bool directory = false;
    mode_t mode = 0;
    time_t mtime = 0;
    off_t size = 0;
};

struct Tree {
    // Directories follow everything inside them, so that the times they
    // are given are not changed again by their contents.
    std::vector<Entry> entries;
    long long bytes = 0;
    int files = 0;
};

// A directory named on the command line gives its contents to the top of
// the disc, a file itself under its own name (as mkisofs takes its path
// arguments). Links below the named paths are followed unless follow is
// false; then they are left out with a notice, as are sockets, devices and
// pipes. Throws std::runtime_error for a path that cannot be read and for
// two paths that would give the same name.
Tree walkTree(const std::vector<std::string> &paths, bool follow,
              std::vector<std::string> &notices);

}  // namespace bstburn
