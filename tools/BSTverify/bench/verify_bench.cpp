// verify_bench [MB] [ROUNDS]: how fast BSTverify compares a disc against
// cmp of the same bytes. A tree of MB megabytes (default 700) in a handful of
// files is made into a disc image with genisoimage; every round times
// "cmp image disc", "BSTverify image disc" and "BSTverify tree disc" with
// the files in the page cache. Prints min, median and max of each and the
// ratio of the verify tool's throughput to cmp's at the median (the target
// is at least 0.8).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/tests/temp_dir.h"

extern char **environ;

namespace {

// Runs argv with its output dropped; the exit status.
int run(const std::vector<std::string> &argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> a;
    for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    pid_t pid;
    int r = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double timed(const std::vector<std::string> &argv, int expectStatus) {
    auto t0 = std::chrono::steady_clock::now();
    int status = run(argv);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (status != expectStatus) {
        fprintf(stderr, "verify_bench: %s gave %d\n", argv[0].c_str(), status);
        exit(1);
    }
    return s;
}

bool writeRandom(const std::string &path, int64_t bytes, uint64_t seed) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<uint64_t> buf(1 << 17);
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    while (bytes > 0) {
        for (auto &w : buf) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        size_t n = (size_t)std::min<int64_t>(bytes, buf.size() * 8);
        if (fwrite(buf.data(), 1, n, f) != n) return false;
        bytes -= (int64_t)n;
    }
    return fclose(f) == 0;
}

int64_t fileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct Figures {
    std::vector<double> seconds;
    double median() const {
        std::vector<double> s = seconds;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
    void print(const char *what, int64_t bytes) const {
        std::vector<double> s = seconds;
        std::sort(s.begin(), s.end());
        printf("%-28s min %.3f s  median %.3f s  max %.3f s  (%.0f MB/s at the median)\n", what,
               s.front(), median(), s.back(), bytes / 1048576.0 / median());
    }
};

}  // namespace

int main(int argc, char **argv) {
    int64_t megabytes = argc > 1 ? atoll(argv[1]) : 700;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    if (megabytes < 1 || rounds < 1) {
        fprintf(stderr, "usage: verify_bench [MB] [ROUNDS]\n");
        return 2;
    }
    testutil::TempDir tmp("verify-bench");
    std::string tree = tmp / "tree";
    mkdir(tree.c_str(), 0755);
    mkdir((tree + "/sub").c_str(), 0755);
    // A few large files and some small ones, as a data CD holds them.
    int64_t left = megabytes << 20;
    for (int i = 0; left > 0; i++) {
        int64_t size = std::min<int64_t>(left, 100 << 20);
        std::string name = tree + (i % 2 ? "/sub/part" : "/part") + std::to_string(i) + ".bin";
        if (!writeRandom(name, size, i + 1)) return 1;
        left -= size;
    }
    for (int i = 0; i < 50; i++)
        if (!writeRandom(tree + "/sub/small" + std::to_string(i) + ".txt", 3000 + i, 100 + i))
            return 1;
    std::string disc = tmp / "disc.iso", image = tmp / "image.iso";
    if (run({"genisoimage", "-quiet", "-R", "-J", "-o", disc, tree}) != 0) {
        fprintf(stderr, "verify_bench: genisoimage failed\n");
        return 1;
    }
    if (run({"cp", disc, image}) != 0) return 1;
    std::string verify = std::string(BST_BINARY_DIR) + "/bin/BSTverify";
    int64_t imageBytes = fileSize(image);

    // One of each first, so that every file is in the page cache.
    timed({"cmp", image, disc}, 0);
    timed({verify, tree, disc}, 0);
    Figures cmp, verifyImage, verifyTree;
    for (int r = 0; r < rounds; r++) {
        cmp.seconds.push_back(timed({"cmp", image, disc}, 0));
        verifyImage.seconds.push_back(timed({verify, image, disc}, 0));
        verifyTree.seconds.push_back(timed({verify, tree, disc}, 0));
    }
    printf("%lld MB in the tree, an image of %lld bytes, %d rounds\n", (long long)megabytes,
           (long long)imageBytes, rounds);
    cmp.print("cmp image disc", imageBytes);
    verifyImage.print("BSTverify image disc", imageBytes);
    verifyTree.print("BSTverify tree disc", megabytes << 20);
    printf("throughput against cmp at the median: image %.2f, tree %.2f\n",
           cmp.median() / verifyImage.median(),
           (double)(megabytes << 20) / imageBytes * cmp.median() / verifyTree.median());
    return 0;
}
