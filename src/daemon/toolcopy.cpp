#include "daemon/toolcopy.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file.h"
#include "base/log.h"
#include "config/config.h"

namespace {

int removeEntry(const char *path, const struct stat *, int type, struct FTW *) {
    if (type == FTW_DP) return rmdir(path);
    return unlink(path);
}

// Removes a file or a whole tree; links are removed, never followed.
void removeTree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    } else {
        unlink(path.c_str());
    }
}

// Copies contents, mode and times, as "cp -p" would, without a shell in
// between: tool paths may hold blanks or shell characters.
bool copyFile(const std::string &from, const std::string &to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    if (fstat(in, &st) != 0) {
        close(in);
        return false;
    }
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (out < 0) {
        close(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    while (true) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            ok = false;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, n - done);
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    fchmod(out, st.st_mode & 07777);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
    close(out);
    close(in);
    return ok;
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

    std::string bin = std::string(config.homeDir ? config.homeDir : "") + "/bin";
    while (bin.size() > 1 && bin.back() == '/') bin.pop_back();
    std::string destination = bin + "/" + name;

    removeTree(destination);
    File dir(bin.c_str());
    dir.mkdirs();

    logger().log(4, String::empty + "cp -p " + path.c_str() + " " + destination.c_str());
    copyFile(path, destination);
    // Owner first: changing the owner clears the set-user-id bit.
    if (chown(destination.c_str(), 0, config.gid) != 0) {
        logger().log(4, String::empty + "chown root." + (config.group ? config.group : "") + " " +
                            destination.c_str() + ": " + strerror(errno));
    }
    chmod(destination.c_str(), 04710);
    chmod(bin.c_str(), 0755);
    logger().log(2, String::empty + "prepared " + key + " = " + destination.c_str());
}
