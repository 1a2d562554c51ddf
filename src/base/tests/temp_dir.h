// Temporary directories for tests (and the benchmarks that borrow the test
// harness), kept free of the test framework so that either can use them.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace testutil {

// Removes a tree; links are removed, never followed.
inline void removeTree(const std::string &path) {
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// Where tests make their temporary files: TMPDIR, or /tmp when it is unset.
inline std::string tempRoot() {
    const char *t = getenv("TMPDIR");
    return t != nullptr && *t != 0 ? t : "/tmp";
}

// Whether every account can get to path: each directory on the way must be
// searchable by others.
inline bool reachableByOthers(const std::string &path) {
    char *real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return false;
    std::string p = real;
    ::free(real);
    while (true) {
        struct stat st;
        if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
        if (p == "/") return true;
        size_t slash = p.rfind('/');
        p = slash == 0 ? "/" : p.substr(0, slash);
    }
}

// Who must get into a temporary directory: the test's own account, or also
// the other accounts a test runs something as (nobody, a daemon's user).
enum class Reach { owner, everyone };

// A fresh directory named prefix and six random characters, "" when it
// cannot be made. One for everyone is searchable by all; it lies under
// TMPDIR unless TMPDIR is closed to other accounts (under a private home,
// say), and then under /tmp, the one place every account is sure to reach.
inline std::string makeTempDir(const std::string &prefix, Reach reach = Reach::owner) {
    std::string root = tempRoot();
    if (reach == Reach::everyone && !reachableByOthers(root)) root = "/tmp";
    std::string tmpl = root + "/" + prefix + "XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return "";
    if (reach == Reach::everyone) chmod(tmpl.c_str(), 0755);
    return tmpl;
}

// A temporary directory that goes away with everything in it.
class TempDir {
  public:
    explicit TempDir(const char *prefix = "bsttest", Reach reach = Reach::owner)
        : path(makeTempDir(prefix, reach)) {}
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir() {
        if (!path.empty()) removeTree(path);
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }

    std::string path;
};

// Copies a program into dir (a TempDir for everyone) with mode 0755 and
// returns the copy's path, "" on failure: what a test runs as another
// account must not depend on that account reaching the build tree.
inline std::string copyProgram(const std::string &program, const std::string &dir) {
    std::string copy = dir + program.substr(program.rfind('/'));
    int in = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return "";
    int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    bool ok = out >= 0 && fchmod(out, 0755) == 0;  // whatever the umask
    char buf[65536];
    ssize_t n = 0;
    while (ok && (n = read(in, buf, sizeof buf)) > 0) ok = write(out, buf, n) == n;
    if (n < 0) ok = false;
    close(in);
    if (out >= 0 && close(out) != 0) ok = false;
    return ok ? copy : "";
}

}  // namespace testutil
