// The private set-user-id copies of the recording tools under homeDir/bin,
// made by root at start-up so that no other user can slip a program of his
// own in between.
#include "daemon/toolcopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file.h"
#include "base/log.h"
#include "config/config.h"

namespace {

// Removes the entry name in the directory dir and, for a directory,
// everything below it. Every step goes through descriptors of directories
// already open, so that no link, and no directory renamed meanwhile, can
// lead the removal out of the tree.
void removeAt(int dir, const char *name) {
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlinkat(dir, name, 0);
        return;
    }
    int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return;
    DIR *entries = fdopendir(sub);
    if (entries == nullptr) {
        close(sub);
        return;
    }
    while (struct dirent *e = readdir(entries)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        removeAt(sub, e->d_name);
    }
    closedir(entries);
    unlinkat(dir, name, AT_REMOVEDIR);
}

std::string octal(mode_t mode) {
    char text[16];
    snprintf(text, sizeof text, "%04o", (unsigned)(mode & 07777));
    return text;
}

// Opens homeDir/bin as a directory that only the user making the copies
// (root, in service) can change, creating it or taking it over when it
// exists with another owner or mode. -1, after a log line, when it is a
// link or no directory, or cannot be taken over: then no copy is made.
int openBinDirectory(const std::string &bin) {
    bool created = mkdir(bin.c_str(), 0755) == 0;
    if (!created && errno != EEXIST) {
        logger().log(1, String::empty + "prepareToolCopy: cannot create " + bin.c_str() + ": " +
                            strerror(errno));
        return -1;
    }
    int dir = open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        int err = errno;
        struct stat st;
        bool exists = lstat(bin.c_str(), &st) == 0;
        const char *why = exists && S_ISLNK(st.st_mode)    ? "is a symbolic link"
                          : exists && !S_ISDIR(st.st_mode) ? "is not a directory"
                                                           : strerror(err);
        logger().log(1, String::empty + "prepareToolCopy: " + bin.c_str() + " " + why +
                            ": no tool copies made");
        return -1;
    }
    struct stat st;
    if (fstat(dir, &st) != 0) {
        close(dir);
        return -1;
    }
    uid_t self = geteuid();
    if (st.st_uid == self && (st.st_mode & 07777) == 0755) return dir;
    // Made just now: only the umask stands between it and its mode.
    if (created && st.st_uid == self && fchmod(dir, 0755) == 0) return dir;
    // Set on the open directory, never by name: the name may meanwhile stand
    // for another one.
    bool ownerOk = st.st_uid == self || fchown(dir, self, (gid_t)-1) == 0;
    if (!ownerOk || fchmod(dir, 0755) != 0) {
        logger().log(1, String::empty + "prepareToolCopy: " + bin.c_str() + " belongs to uid " +
                            (int)st.st_uid + " with mode " + octal(st.st_mode).c_str() +
                            " and cannot be taken over: no tool copies made");
        close(dir);
        return -1;
    }
    logger().log(1, String::empty + "prepareToolCopy: " + bin.c_str() + " belonged to uid " +
                        (int)st.st_uid + " with mode " + octal(st.st_mode).c_str() + ": now uid " +
                        (int)self + " with mode 0755");
    return dir;
}

bool copyContent(int in, int out) {
    char buf[65536];
    while (true) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

// Copies contents and times, as "cp -p" would, without a shell in between
// (tool paths may hold blanks or shell characters), into a new file of the
// directory dir. Owner and mode are set on the open file: whatever the name
// stands for by then, only the file written here becomes set-user-id.
void makeCopy(const Config &config, const std::string &from, int dir, const char *name,
              const std::string &destination) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    struct stat st;
    int out = -1;
    if (fstat(in, &st) == 0) {
        out = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    }
    if (out < 0) {
        close(in);
        return;
    }
    bool ok = copyContent(in, out);
    close(in);
    // Owner first: changing the owner clears the set-user-id bit.
    if (fchown(out, 0, config.settings().gid) != 0) {
        logger().log(4, String::empty + "chown root." + orEmpty(config.settings().group) + " " +
                            destination.c_str() + ": " + strerror(errno));
    }
    // An incomplete copy must not run with root rights.
    if (ok) fchmod(out, 04710);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
    close(out);
}

}  // namespace

void prepareToolCopy(Config &config, const char *key, bool dummy) {
    std::string value = config.getActiveValue(key).c_str();
    if (dummy) value += "-dummy";
    File tool(value.c_str());
    std::string path = tool.findInPath();

    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
    std::string name = tool.getName().c_str();
    if (name.empty()) return;

    std::string bin = std::string(orEmpty(config.settings().homeDir)) + "/bin";
    while (bin.size() > 1 && bin.back() == '/') bin.pop_back();
    std::string destination = bin + "/" + name;

    makeParentDirs(bin.c_str());
    int dir = openBinDirectory(bin);
    if (dir < 0) return;
    removeAt(dir, name.c_str());
    logger().log(4, String::empty + "cp -p " + path.c_str() + " " + destination.c_str());
    makeCopy(config, path, dir, name.c_str(), destination);
    close(dir);
    logger().log(2, String::empty + "prepared " + key + " = " + destination.c_str());
}
