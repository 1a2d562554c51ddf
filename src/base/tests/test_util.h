// Small helpers the test suites share.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/exception.h"

namespace testutil {

// The message of the Exception that f throws (the Exception is deleted), or
// the empty text when it throws none.
template <class F>
std::string thrownMessage(F f) {
    try {
        f();
    } catch (Exception *e) {
        std::string m = e->message.c_str();
        delete e;
        return m;
    }
    return "";
}

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Removes a tree; links are removed, never followed.
inline void removeTree(const std::string &path) {
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// A temporary directory that goes away with everything in it.
class TempDir {
  public:
    explicit TempDir(const char *prefix = "bsttest") {
        std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
        char *made = mkdtemp(tmpl.data());
        path = made ? made : "";
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir() {
        if (!path.empty()) removeTree(path);
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }

    std::string path;
};

}  // namespace testutil
