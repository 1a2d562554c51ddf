// Keeps the web's templates and message tables in memory: a page is made of
// five files or more, and opening, reading and parsing each of them again
// for every request was most of what a status page cost. A file is asked
// of the file system (one stat) each time, so an edit shows at once.
#include "web/page_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

constexpr size_t kMostCached = 256;
constexpr long long kSettled = 1000000000LL;

long long nanoseconds(const struct timespec &t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Read with plain descriptors: stdio's fopen and fclose take a lock of the
// whole process, which every request thread then queued for.
bool readFile(const std::string &path, std::string &content, struct stat &st) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    content.clear();
    if (ok && S_ISREG(st.st_mode) && st.st_size > 0) content.reserve(st.st_size);
    char block[16384];
    while (ok) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        content.append(block, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

}  // namespace

void parseMessages(const std::string &content, std::map<std::string, std::string> &into) {
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(pos, end - pos);
        pos = end + 1;
        // A backslash right before the line end joins the next line.
        while (!line.empty() && line.back() == '\\' && pos <= content.size()) {
            line.pop_back();
            size_t next = content.find('\n', pos);
            if (next == std::string::npos) next = content.size();
            line += content.substr(pos, next - pos);
            pos = next + 1;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        size_t keyEnd = eq;
        while (keyEnd > 0 && line[keyEnd - 1] == ' ') keyEnd--;
        if (keyEnd == 0) continue;
        size_t valueStart = eq + 1;
        while (valueStart < line.size() && line[valueStart] == ' ') valueStart++;
        // The first line of a key wins, as in a lookup that reads from the top.
        into.emplace(line.substr(0, keyEnd), line.substr(valueStart));
    }
}

std::shared_ptr<PageFiles::Entry> PageFiles::load(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto found = entries.find(path);
        if (found != entries.end()) {
            const Entry &e = *found->second;
            if (e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
                e.mtimeNs == nanoseconds(st.st_mtim) && e.ctimeNs == nanoseconds(st.st_ctim))
                return found->second;
        }
    }
    auto e = std::make_shared<Entry>();
    auto content = std::make_shared<std::string>();
    if (!readFile(path, *content, st)) return nullptr;
    e->dev = st.st_dev;
    e->ino = st.st_ino;
    e->size = st.st_size;
    e->mtimeNs = nanoseconds(st.st_mtim);
    e->ctimeNs = nanoseconds(st.st_ctim);
    e->text = std::move(content);
    // A file that is not regular (a pipe, a device) is read each time. So is
    // one changed within the last second: the file system's clock moves in
    // steps of milliseconds, and a second edit of the same size within one
    // step would leave size and times as they were.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (!S_ISREG(st.st_mode) || nanoseconds(now) - e->ctimeNs < kSettled) return e;
    std::lock_guard<std::mutex> hold(lock);
    // A web root is a few dozen files; anything beyond that is forgotten
    // rather than kept for ever.
    if (entries.size() >= kMostCached && entries.find(path) == entries.end()) entries.clear();
    entries[path] = e;
    return e;
}

std::shared_ptr<const std::string> PageFiles::text(const std::string &path) {
    std::shared_ptr<Entry> e = load(path);
    return e ? e->text : nullptr;
}

std::shared_ptr<const PageFiles::Messages> PageFiles::messages(const std::string &path) {
    std::shared_ptr<Entry> e = load(path);
    if (!e) return nullptr;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (e->messages) return e->messages;
    }
    auto table = std::make_shared<Messages>();
    parseMessages(*e->text, *table);
    std::lock_guard<std::mutex> hold(lock);
    if (!e->messages) e->messages = std::move(table);
    return e->messages;
}

bool readMessages(const std::string &path, std::map<std::string, std::string> &into) {
    std::string content;
    struct stat st;
    if (!readFile(path, content, st)) return false;
    parseMessages(content, into);
    return true;
}
