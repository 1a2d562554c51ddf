// Path names: the last component, lookup along PATH, directory creation,
// and files replaced whole.
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

// Keeps a path in a normal form and offers file operations on it, beside free functions that
// create directories and replace files. The constructor strips trailing slashes but leaves a lone
// one, so "/a/b//" becomes "/a/b" and "/" stays; null becomes "<null>".
File::File(const char *text) : path(text), name(nullptr) {
    std::string p = text ? text : "<null>";
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    path = p.c_str();
}

File::~File() {
    delete name;
}

String &File::getName() {
    if (name == nullptr) {
        int slash = path.lastIndexOf("/");
        name = path.substring(slash + 1);
    }
    return *name;
}

const char *File::findInPath() {
    const char *p = path.c_str();
    const char *env = getenv("PATH");
    if (strchr(p, '/') != nullptr || env == nullptr) return path.c_str();
    std::string bare = p;
    std::string dirs = env;
    size_t start = 0;
    while (true) {
        size_t colon = dirs.find(':', start);
        std::string element =
            dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty PATH element, as in "/bin::/usr/bin", means the current directory, so the bare
        // name is tried.
        std::string candidate = element.empty() ? bare : element + "/" + bare;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0) {
            path = candidate.c_str();
            // The cached name belongs to the old path; references handed out by getName end here.
            delete name;
            name = nullptr;
            break;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return path.c_str();
}

namespace {

// Creates the missing directories among the prefixes of p that end before a
// '/', and p itself when whole is set.
bool makeDirs(const std::string &p, bool whole) {
    // For "/a/b", i = 2 gives "/a", and i = 4, the full length, gives "/a/b" only when whole is
    // set. Starting at 1 skips the root.
    for (size_t i = 1; i <= p.size(); i++) {
        if (i < p.size() ? p[i] != '/' : !whole) continue;
        std::string prefix = p.substr(0, i);
        while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
        struct stat st;
        if (stat(prefix.c_str(), &st) == 0) continue;
        // EEXIST means somebody else created it after the stat, which serves as well.
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

bool File::mkdirs() {
    return makeDirs(path.c_str(), true);
}

void makeParentDirs(const char *path) {
    if (path != nullptr) makeDirs(path, false);
}

void UniqueFd::reset(int descriptor) {
    if (fd >= 0) close(fd);
    fd = descriptor;
}

bool replaceFile(const std::string &path, const std::string &text, mode_t mode) {
    // The temporary file sits in the same directory, since rename cannot cross file systems.
    std::string fresh = path + ".new";
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < text.size()) {
        // A write may take only part of the text, so the next one resumes at done; an interrupted
        // one is repeated.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && errno != EINTR) {
            ok = false;
        }
    }
    // The data must be on disk before the rename, or a crash could leave the new name with
    // incomplete contents.
    ok = ok && fsync(fd) == 0;
    // close stands first so that it runs even after a failure.
    ok = close(fd) == 0 && ok;
    if (ok && rename(fresh.c_str(), path.c_str()) == 0) return true;
    // unlink may change errno, and the caller needs the original cause.
    int error = errno;
    unlink(fresh.c_str());
    errno = error;
    return false;
}
