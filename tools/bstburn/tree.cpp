// The one walk over the user's paths that lists what a data disc holds.
#include "tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

namespace bstburn {

namespace {

// Walks each named path depth first and flattens what it finds into one list of entries with
// totals. item looks at a single path and decides whether it is a link, a directory or a file;
// contents lists a directory and hands its children back to item; add records the result. One
// Walker serves the whole call, so names spots a clash between two named paths as well as within
// one. Things left out become notices, while errors throw and abandon the walk.
struct Walker {
    bool follow;
    std::vector<std::string> &notices;
    Tree tree;
    std::set<std::string> names;
    // The directories on the way down, to stop at a link that loops back.
    std::vector<std::pair<dev_t, ino_t>> ancestors;

    void add(Entry e) {
        // Directories clash too: naming two directories that both hold "doc" throws instead of
        // merging them.
        if (!names.insert(e.name).second)
            throw std::runtime_error(e.local + ": a second \"" + e.name + "\" on the disc");
        if (!e.directory) {
            tree.bytes += e.size;
            tree.files++;
        }
        tree.entries.push_back(std::move(e));
    }

    // The entries of a directory below prefix ("" for the top of the disc);
    // false for a directory left out.
    bool contents(const std::string &local, const std::string &prefix, const struct stat &st) {
        // Device and inode identify a directory whatever path led to it. Just the ancestors are
        // compared, so a directory reached twice side by side is walked twice.
        for (auto &a : ancestors) {
            if (a.first == st.st_dev && a.second == st.st_ino) {
                notices.push_back("skipping " + local + ": a link back to a directory above it");
                return false;
            }
        }
        DIR *d = opendir(local.c_str());
        if (d == nullptr) throw std::runtime_error(local + ": " + strerror(errno));
        std::vector<std::string> children;
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                children.push_back(e->d_name);
        }
        closedir(d);
        // readdir gives no fixed order; sorting makes the result repeatable.
        std::sort(children.begin(), children.end());
        // Must be on the stack before the children are visited and off again afterwards, or
        // siblings would be taken for loops.
        ancestors.emplace_back(st.st_dev, st.st_ino);
        for (const std::string &c : children) {
            item(local + "/" + c, prefix.empty() ? c : prefix + "/" + c, false);
        }
        ancestors.pop_back();
        return true;
    }

    void item(const std::string &local, const std::string &name, bool named) {
        struct stat st;
        if (lstat(local.c_str(), &st) != 0)
            throw std::runtime_error(local + ": " + strerror(errno));
        if (S_ISLNK(st.st_mode)) {
            // A path the user named is taken for what it points to.
            if (!follow && !named) {
                notices.push_back("skipping the symbolic link " + local);
                return;
            }
            // Overwrites the link's own data, so mode, time and size below are the target's. A
            // dangling link throws here.
            if (stat(local.c_str(), &st) != 0)
                throw std::runtime_error(local + ": " + strerror(errno));
        }
        if (S_ISDIR(st.st_mode)) {
            if (name.empty()) {
                contents(local, "", st);
                return;
            }
            if (contents(local, name, st))
                add({name, local, true, st.st_mode & 07777, st.st_mtime, 0});
        } else if (S_ISREG(st.st_mode)) {
            add({name, local, false, st.st_mode & 07777, st.st_mtime, st.st_size});
        } else {
            notices.push_back("skipping " + local + ": not a file or directory");
        }
    }
};

// "/a/b/" gives "b".
std::string baseName(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Tree walkTree(const std::vector<std::string> &paths, bool follow,
              std::vector<std::string> &notices) {
    Walker w{follow, notices, {}, {}, {}};
    for (const std::string &p : paths) {
        struct stat st;
        if (stat(p.c_str(), &st) != 0) throw std::runtime_error(p + ": " + strerror(errno));
        // The empty name marks the top of the disc for item, which then adds no entry for the
        // directory itself.
        w.item(p, S_ISDIR(st.st_mode) ? "" : baseName(p), true);
    }
    return std::move(w.tree);
}

}  // namespace bstburn
