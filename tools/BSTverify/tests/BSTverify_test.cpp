// The verify tool on images made by genisoimage: a tree that matches, every
// kind of difference, image and master comparisons, multi-session discs,
// deep trees, and its usage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/tests/run_program.h"
#include "base/tests/temp_dir.h"

// Runs the BSTverify program as a child process on source trees and disc images made on the spot,
// and judges it by its exit status and by what it prints. The fixture's tests write a tree into a
// temporary directory, mostly pack it with genisoimage, often change the tree or the image
// afterwards, and then run the tool. Status 0 stands for a match, 1 for differences and 2 for a
// run that could not compare. The set-user-id tests need root: they install a copy of the tool,
// fork, drop to an unprivileged user and read what the copy wrote to a file.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// What one run left behind. The status starts at -1, which no test expects, so a Result that was
// never filled in cannot pass for a run that ended well.
struct Result {
    int status = -1;
    Lines out;  // standard output, by line
    std::string err;
};

// Reads in binary, since images and generated data hold arbitrary bytes. A file that cannot be
// opened gives an empty string, the same as an empty file.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes the parent directories as needed and replaces what the file held. The temporary stream is
// closed at the end of the statement, so a program started next sees all the data.
void writeFile(const std::string &path, const std::string &data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A newline at the end of the text does not add an empty line: "a\nb\n" gives two lines. That is
// why out.back() is the last line the tool printed.
Lines splitLines(const std::string &text) {
    Lines out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// Output goes to files and not to pipes, so a program can write any amount without the test having
// to read along.
int spawn(const std::vector<std::string> &argv, const std::string &out, const std::string &err) {
    return testutil::runProgram(argv, {.out = out, .err = err});
}

// Looks through PATH in order, as a shell would, but skips empty elements. An unset PATH counts as
// empty and finds nothing.
bool onPath(const char *program) {
    std::string all = getenv("PATH") ? getenv("PATH") : "";
    std::istringstream in(all);
    std::string dir;
    while (std::getline(in, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Bytes that do not repeat.
std::string bytes(size_t size, uint64_t seed) {
    std::string out(size, '\0');
    // The generator below is a xorshift, which would stay at zero forever if it started there. The
    // added 1 gives seed 0 a usable start, and different seeds give different files.
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (size_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The last step copies only what is left: for 3 MB + 5 bytes it writes 5 bytes of x, where
        // a full 8 would run past the end of the string.
        memcpy(&out[i], &x, std::min<size_t>(8, size - i));
    }
    return out;
}

// Googletest makes a new fixture object for each test, so each one has its own temporary directory
// and its image numbers start at 0 again.
class Verify : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests need no check of their
        // own for genisoimage.
        if (!onPath("genisoimage")) GTEST_SKIP() << "genisoimage is needed";
        ASSERT_FALSE(tmp.path.empty());
    }

    // Runs the built tool with these arguments and waits for it. Each run overwrites the same two
    // files, so their contents are copied into the Result before returning.
    Result verify(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {std::string(BST_BINARY_DIR) + "/bin/BSTverify"};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r;
        r.status = spawn(argv, tmp / "out", tmp / "err");
        r.out = splitLines(readFile(tmp / "out"));
        r.err = readFile(tmp / "err");
        return r;
    }
    // The "error:" lines of a run.
    static Lines errors(const Result &r) {
        // The lines keep the order in which the tool printed them, so comparing with a Lines list
        // checks the order as well as the wording. A prefix match is meant: rfind from position 0
        // can only match at the start.
        Lines out;
        for (const std::string &l : r.out)
            if (l.rfind("error:", 0) == 0) out.push_back(l);
        return out;
    }
    // The progress counts of a run, which must rise to the last.
    static std::vector<long> counts(const Result &r) {
        std::vector<long> out;
        for (const std::string &l : r.out) {
            char *end = nullptr;
            // A line is a count only if the number reaches to its end: "3" is taken, while
            // "BSTverify: ..." stops at its first letter. An empty line would also leave end at
            // the terminator, hence the separate test for it.
            long v = strtol(l.c_str(), &end, 10);
            if (!l.empty() && *end == '\0') out.push_back(v);
        }
        return out;
    }
    // Packs root into a new image and returns its path. The numbered name lets one test hold
    // several images. Arguments in names replace the default Rock Ridge and Joliet options, while
    // those in extra are added to them.
    std::string image(const std::string &root, const std::vector<std::string> &extra = {},
                      const std::vector<std::string> &names = {"-R", "-J"}) {
        std::string out = tmp / ("image" + std::to_string(images++) + ".iso");
        std::vector<std::string> argv = {"genisoimage", "-quiet"};
        argv.insert(argv.end(), names.begin(), names.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {"-o", out, root});
        // A fatal ASSERT would not compile in a function that returns a value, so a failed
        // genisoimage is recorded here and the test carries on with the path.
        EXPECT_EQ(spawn(argv, tmp / "g.out", tmp / "g.err"), 0) << readFile(tmp / "g.err");
        return out;
    }
    // The standard source: six files and an empty directory, chosen for their edge cases. There is
    // an empty file, names with blanks, a name longer than plain ISO 9660 allows, a file of
    // several megabytes, and sizes that do not fill their last 2048-byte block. Tests rely on the
    // count of six and on these sizes, so a change here means changing their expected texts.
    std::string tree(const std::string &name) {
        std::string root = tmp / name;
        writeFile(root + "/top.txt", "top\n");
        writeFile(root + "/empty", "");
        writeFile(root + "/dir with blanks/a file with blanks.txt", "blanks\n");
        writeFile(root + "/dir with blanks/nested/big.bin", bytes((3u << 20) + 5, 1));
        writeFile(root + "/dir with blanks/nested/other.bin", bytes(70000, 2));
        writeFile(root + "/a name longer than thirty-one characters.txt", "long\n");
        fs::create_directories(root + "/empty dir");
        return root;
    }

    testutil::TempDir tmp{"bstverify"};
    int images = 0;
};

TEST_F(Verify, TreeMatchingItsDisc) {
    std::string root = tree("tree");
    std::string disc = image(root);
    Result r = verify({root, disc});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(errors(r).empty());
    std::vector<long> c = counts(r);
    // The tree holds 3215749 bytes, a little over 3 MB, so megabytes 1, 2 and 3 are each passed
    // once.
    ASSERT_GE(c.size(), 3u) << "a count for every megabyte and one at the end";
    EXPECT_TRUE(std::is_sorted(c.begin(), c.end()));
    // The last count is the total in whole megabytes: 3215749 >> 20 is 3.
    EXPECT_EQ(c.back(), 3);
    ASSERT_FALSE(r.out.empty());
    // Only the start of the summary is compared; the text after the file count is left open.
    EXPECT_EQ(r.out.back().rfind("BSTverify: the disc matches " + root + " (6 files, ", 0), 0u)
        << r.out.back();
    // maxSpeed is for drives; an image is read as it is.
    EXPECT_EQ(verify({"maxSpeed=4", root, disc}).status, 0);
}

TEST_F(Verify, EveryDifferenceIsAnErrorLine) {
    std::string root = tree("tree");
    // Written before the image is made and removed after it, so that the disc has a directory with
    // a file in it that the source lacks.
    writeFile(root + "/gone/inner.txt", "inner\n");
    std::string disc = image(root);
    // The same tree after the disc was made: one byte changed deep inside a
    // file of the same size, a file and a directory gone, a file and a
    // directory added, a file grown, a file where a directory was.
    fs::remove_all(root + "/gone");
    std::string big = readFile(root + "/dir with blanks/nested/big.bin");
    // Flipping a bit keeps the size the same, so only a comparison of the contents can find it.
    // The offset, 2097152, lies well past the first megabyte.
    big[2u << 20] ^= 0x40;
    writeFile(root + "/dir with blanks/nested/big.bin", big);
    fs::remove(root + "/top.txt");
    writeFile(root + "/dir with blanks/new.txt", "new\n");
    writeFile(root + "/dir with blanks/a file with blanks.txt", "blanks, longer\n");
    fs::remove(root + "/empty dir");
    // The name stays but its kind changes. The tool must report this as one line and not as a
    // missing file plus an extra directory.
    writeFile(root + "/empty dir", "x");
    writeFile(root + "/new dir/inside/deep.txt", "deep\n");
    Result r = verify({root, disc});
    EXPECT_EQ(r.status, 1);
    // The expected lines are in path order, and a missing or extra directory is named with a
    // trailing slash, followed by a line for each thing inside it.
    EXPECT_EQ(errors(r), (Lines{
                             // One line, in two pieces.
                             ("error: /dir with blanks/a file with blanks.txt: size differs (15 "
                              "bytes in the source, 7 on the disc)"),
                             "error: /dir with blanks/nested/big.bin: differs at byte offset " +
                                 std::to_string(2u << 20),
                             "error: /dir with blanks/new.txt: missing on the disc",
                             "error: /empty dir: a file in the source, a directory on the disc",
                             "error: /gone/: extra on the disc (not in the source)",
                             "error: /gone/inner.txt: extra on the disc (not in the source)",
                             "error: /new dir/: missing on the disc",
                             "error: /new dir/inside/: missing on the disc",
                             "error: /new dir/inside/deep.txt: missing on the disc",
                             "error: /top.txt: extra on the disc (not in the source)",
                         }));
    // The sum is 3145728 bytes of big.bin, read up to the 3 MB mark although it differs at 2 MB,
    // plus 70000 of other.bin and the 5 of "long\n". The file whose size differs adds nothing,
    // since its contents are not compared.
    EXPECT_EQ(r.out.back(), "BSTverify: 10 differences between " + root + " and the disc (" +
                                std::to_string((3u << 20) + 70000 + 5) + " bytes compared)")
        << "a file is compared up to the piece with its first difference";
}

TEST_F(Verify, ImageAndMasterAgainstTheDisc) {
    std::string root = tree("tree");
    std::string iso = image(root);
    std::string data = readFile(iso);
    std::string disc = tmp / "disc";
    // A disc holds its track's padding after the image.
    writeFile(disc, data + std::string(30 * 2048, '\0'));
    Result r = verify({iso, disc});
    EXPECT_EQ(r.status, 0) << r.err;
    // The count follows the size of the image, not that of the longer disc: what lies past the
    // image's end is not compared.
    EXPECT_EQ(counts(r).back(), (long)(data.size() >> 20));

    // Each case holds the full contents of a damaged disc. The lambda in the first one is called
    // on the spot, so the field gets the changed data and not a function.
    struct Case {
        const char *name;
        std::string disc;
        std::string error;
    } cases[] = {
        {"a byte flipped",
         [&] {
             std::string d = data;
             d[123457] ^= 1;
             return d;
         }(),
         "error: " + iso + ": differs from the disc at byte offset 123457"},
        {"the disc too short", data.substr(0, 1u << 20),
         "error: " + iso + ": the disc ends after 1048576 of " + std::to_string(data.size()) +
             " bytes"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The same path is overwritten for each case; the image it is compared with stays
        // untouched.
        writeFile(disc, k.disc);
        r = verify({iso, disc});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(errors(r), Lines{k.error});
    }
}

TEST_F(Verify, MultiSessionDiscIsCheckedInItsLastSession) {
    std::string one = tree("one");
    std::string two = tmp / "two";
    // The new session has one file of its own and a top.txt that takes the place of the one in the
    // first session.
    writeFile(two + "/second.txt", "second\n");
    writeFile(two + "/top.txt", "top, new\n");
    // The first session padded up to 512 blocks, the next one 11400 blocks
    // after it, as on a CD.
    std::string first = readFile(image(one));
    first.resize(512 * 2048, '\0');
    std::string disc = tmp / "disc";
    // The disc has to exist before the second image is made, because -M makes genisoimage read the
    // earlier session from it.
    writeFile(disc, first);
    // Block 11912. The second image is made to lie there, so its block numbers count from the
    // start of the disc and not from its own start.
    int next = 512 + 11400;
    std::string second = readFile(image(two, {"-C", "0," + std::to_string(next), "-M", disc}));
    // 512 blocks of the first session, 11400 blocks of zeros and then the second session, which
    // puts it at block 11912 as announced with -C. Any other gap would make its block numbers
    // point to the wrong data.
    std::string whole = first + std::string((size_t)(next - 512) * 2048, '\0') + second;
    writeFile(disc, whole);
    // The second session holds the first one's files too; they are not extra.
    Result r = verify({two, disc});
    EXPECT_EQ(r.status, 0) << r.err;
    // The message after << is evaluated only when the check fails, so errors(r)[0] is not reached
    // with an empty list.
    EXPECT_TRUE(errors(r).empty()) << errors(r)[0];
    // A file of the new session that is not in the tree is.
    fs::remove(two + "/second.txt");
    EXPECT_EQ(errors(verify({two, disc})),
              Lines{"error: /second.txt: extra on the disc (not in the source)"});
}

// The daemon's images carry a directory of default files at their root as
// well: genisoimage merges both directories into the disc's root, and a
// directory of the same name in both into one.
TEST_F(Verify, DefaultFilesBesideTheTree) {
    std::string root = tree("tree");
    std::string defaults = tmp / "defaults";
    // Puts the default files back to what the disc was made from. The cases further down call it
    // before each change, so that no case sees what an earlier one did.
    auto makeDefaults = [&] {
        fs::remove_all(defaults);
        writeFile(defaults + "/README.txt", "read me\n");
        writeFile(defaults + "/tools/setup.bin", bytes(5000, 3));
        writeFile(defaults + "/dir with blanks/from defaults.txt", "merged\n");
        writeFile(defaults + "/dir with blanks/nested/default.bin", bytes(3000, 4));
    };
    makeDefaults();
    // As the daemon runs it: the default files first, then the session.
    std::string disc = tmp / "with defaults.iso";
    // Run directly and not through image(), which takes a single root; here two directories go
    // into one image.
    ASSERT_EQ(spawn({"genisoimage", "-quiet", "-R", "-J", "-follow-links",
                     "-full-iso9660-filenames", "-o", disc, defaults, root},
                    tmp / "g.out", tmp / "g.err"),
              0)
        << readFile(tmp / "g.err");
    std::string option = "defaults=" + defaults;
    Result r = verify({option, root, disc});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(errors(r).empty()) << errors(r)[0];
    // Ten files: the six of the tree and the four default files.
    EXPECT_EQ(r.out.back().rfind("BSTverify: the disc matches " + root + " (10 files, ", 0), 0u)
        << r.out.back();
    // With the speed limit as well, in either order.
    EXPECT_EQ(verify({"maxSpeed=4", option, root, disc}).status, 0);
    // Options may come in any order, but they stand before the source and the device.
    EXPECT_EQ(verify({option, "maxSpeed=4", root, disc}).status, 0);
    // Without the option they are what the tree lacks.
    EXPECT_EQ(errors(verify({root, disc})),
              (Lines{
                  "error: /README.txt: extra on the disc (not in the source)",
                  // Each one line, in two pieces.
                  ("error: /dir with blanks/from defaults.txt: extra on the disc (not in the "
                   "source)"),
                  ("error: /dir with blanks/nested/default.bin: extra on the disc (not in the "
                   "source)"),
                  "error: /tools/: extra on the disc (not in the source)",
                  "error: /tools/setup.bin: extra on the disc (not in the source)",
              }));

    // The disc stays the same in these cases; each one changes only the defaults directory and
    // lists the lines that must follow. The last two are name clashes: a name in both places is an
    // error even where the contents agree, as with top.txt, and only two directories of one name
    // are merged.
    struct Case {
        const char *name;
        std::function<void()> change;
        Lines errors;
    } cases[] = {
        {"a default file changed",
         [&] {
             std::string data = readFile(defaults + "/tools/setup.bin");
             data[4321] ^= 0x10;
             writeFile(defaults + "/tools/setup.bin", data);
         },
         {"error: /tools/setup.bin: differs at byte offset 4321"}},
        {"a default file in a merged directory grown",
         [&] { writeFile(defaults + "/dir with blanks/from defaults.txt", "merged, longer\n"); },
         {"error: /dir with blanks/from defaults.txt: size differs (15 bytes in the source, 7 "
          "on the disc)"}},
        {"default files added and removed",
         [&] {
             fs::remove(defaults + "/README.txt");
             writeFile(defaults + "/dir with blanks/nested/new/added.txt", "added\n");
         },
         {"error: /README.txt: extra on the disc (not in the source)",
          "error: /dir with blanks/nested/new/: missing on the disc",
          "error: /dir with blanks/nested/new/added.txt: missing on the disc"}},
        {"a file of the tree's name",
         [&] { writeFile(defaults + "/top.txt", "top\n"); },
         {"error: /top.txt: both " + root + "/top.txt and " + defaults +
          "/top.txt have this name"}},
        {"a file where the tree has a directory",
         [&] { writeFile(defaults + "/empty dir", ""); },
         {"error: /empty dir: both " + root + "/empty dir and " + defaults +
          "/empty dir have this name"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        makeDefaults();
        k.change();
        r = verify({option, root, disc});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(errors(r), k.errors);
    }
}

// ISO 9660 allows eight levels of directories, so genisoimage moves the deeper ones elsewhere and
// records their true place with Rock Ridge. The tool must put them back: the ten levels must match
// with nothing missing or extra.
TEST_F(Verify, DirectoriesDeeperThanIso9660Allows) {
    std::string root = tmp / "deep";
    std::string path = root;
    for (int i = 1; i <= 10; i++) path += "/level" + std::to_string(i);
    writeFile(path + "/bottom.txt", "bottom\n");
    std::string disc = image(root);
    Result r = verify({root, disc});
    EXPECT_EQ(r.status, 0) << r.out.back();
    // One byte longer than before. A difference here shows that the tool really reached the file
    // at the bottom and did not pass over the moved directories.
    writeFile(path + "/bottom.txt", "bottom!\n");
    EXPECT_EQ(verify({root, disc}).status, 1);
}

TEST_F(Verify, NamesWithoutRockRidge) {
    // genisoimage and the tool read names in the same locale.
    setenv("LC_ALL", "C", 1);
    std::string root = tmp / "names";
    writeFile(root + "/Mixed Case name.txt", "mixed\n");
    // The byte E9 is an e with an acute accent in ISO 8859-1 and is not valid UTF-8 here, so this
    // name must be converted to be found in the Joliet tree. The blank after it also ends the hex
    // escape.
    writeFile(root + "/caf\xe9 au lait.txt", "latin-1\n");
    writeFile(root + "/Sub Dir.d/inner file.TXT", "inner\n");
    // Without -R the disc does not hold the source's names as they are: one case leaves the Joliet
    // names, the other only the plain ISO 9660 ones, upper case and with "_" for other characters.
    // The tool must bring the source names into the same form.
    struct Case {
        const char *name;
        std::vector<std::string> options;
    } cases[] = {
        {"Joliet", {"-J", "-full-iso9660-filenames"}},
        {"ISO 9660 alone", {"-full-iso9660-filenames"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string disc = image(root, {}, k.options);
        Result r = verify({root, disc});
        EXPECT_EQ(r.status, 0) << (errors(r).empty() ? r.err : errors(r)[0]);
        // Same length, other letters. The single difference shows that the file was paired with
        // its changed name and then compared by content; a failed pairing would give a missing and
        // an extra line.
        writeFile(root + "/Sub Dir.d/inner file.TXT", "INNER\n");
        r = verify({root, disc});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(errors(r).size(), 1u);
        // The next case makes its image from this same tree and expects the original text.
        writeFile(root + "/Sub Dir.d/inner file.TXT", "inner\n");
    }
    // The variable belongs to the whole test process, so it would otherwise reach the programs
    // that later tests start.
    unsetenv("LC_ALL");
}

// Installed set-user-id root, the tool must not become a way to read what
// the caller may not: a file of root's is compared only with the caller's
// rights, that is, not at all.
TEST(VerifySetUserId, SourcesAreReadWithTheCallersRights) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-id copy";
    constexpr uid_t kNobody = 65534;
    testutil::TempDir dir("bstverify-suid", testutil::Reach::everyone);
    std::string tool =
        testutil::copyProgram(std::string(BST_BINARY_DIR) + "/bin/BSTverify", dir.path);
    ASSERT_FALSE(tool.empty());
    // The owner is set before the mode: on Linux a change of owner clears the set-user-id bit, so
    // the other order would leave an ordinary program.
    ASSERT_EQ(chown(tool.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(tool.c_str(), 04755), 0);
    writeFile(dir / "secret", "secret\n");
    chmod((dir / "secret").c_str(), 0600);
    // Same length as the secret and different only at offset 5. If the tool read the secret with
    // root's rights, it would print that offset and so confirm the first five letters of the
    // guess.
    writeFile(dir / "guess", "secreT\n");
    chmod((dir / "guess").c_str(), 0644);
    std::string out = dir / "out";
    pid_t pid = fork();
    if (pid == 0) {
        // Opened while still root, since the unprivileged user may not be able to create files
        // here. Standard output and error share the file, so the message is found whichever one it
        // went to.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(fd, 1);
        dup2(fd, 2);
        // The group goes first: after setuid the process is no longer root and may not change it.
        // The codes 99 and 98 differ from the tool's own, so a failed setup is not taken for the
        // expected status 2.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(99);
        execl(tool.c_str(), tool.c_str(), (dir / "secret").c_str(), (dir / "guess").c_str(),
              (char *)nullptr);
        _exit(98);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::string text = readFile(out);
    EXPECT_NE(text.find("cannot open " + (dir / "secret") + ": Permission denied"),
              std::string::npos)
        << text;
    // Even a report that the files differ would tell the caller something about the secret.
    EXPECT_EQ(text.find("differs"), std::string::npos) << text;
}

// Opens of a file as inotify saw them since the last call.
int opensSeen(int watch) {
    int opens = 0;
    char buf[4096];
    struct pollfd p = {watch, POLLIN, 0};
    // Returns once 200 ms pass without a new event, so an open reported slightly late is still
    // counted. Reading takes the events out of the queue, which is why the next call starts from
    // zero.
    while (poll(&p, 1, 200) > 0) {
        ssize_t got = read(watch, buf, sizeof buf);
        if (got <= 0) break;
        for (char *at = buf; at < buf + got;) {
            auto *e = reinterpret_cast<struct inotify_event *>(at);
            if (e->mask & IN_OPEN) opens++;
            // One read can return several events, and each is followed by len bytes of name, so
            // the step to the next one depends on the event itself.
            at += sizeof *e + e->len;
        }
    }
    return opens;
}

// Set-user-id, the tool opens a drive with root's rights only when what
// it opened is a block device reached without a link: a link (which the
// caller could swap at any moment) is never followed with those rights.
TEST(VerifySetUserId, TheDriveCheckIsOnWhatWasOpened) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-id copy";
    constexpr uid_t kNobody = 65534;
    testutil::TempDir dir("bstverify-link", testutil::Reach::everyone);
    std::string tool =
        testutil::copyProgram(std::string(BST_BINARY_DIR) + "/bin/BSTverify", dir.path);
    ASSERT_FALSE(tool.empty());
    ASSERT_EQ(chown(tool.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(tool.c_str(), 04755), 0);
    // A block device only root may open (a loop device: no drive, so the
    // tool refuses it in the end either way; what counts is who opened it).
    std::string drive = dir / "drive", link = dir / "link";
    // Major number 7 is the loop driver. Mode 0600 with root as owner means the unprivileged user
    // can open the node only through the tool's root rights.
    if (mknod(drive.c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0)
        GTEST_SKIP() << "cannot make a device node here";
    // Tries whether root can open the node at all, as a mount option or a container may forbid it.
    // This comes before the watch is set, so this open is not counted.
    int probe = open(drive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) GTEST_SKIP() << "root may not open a loop device here";
    close(probe);
    ASSERT_EQ(symlink(drive.c_str(), link.c_str()), 0);
    writeFile(dir / "guess", "guess\n");
    chmod((dir / "guess").c_str(), 0644);
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is on the device node itself, so an open through the link would be seen too.
    // Inotify reports only opens that succeed, so an attempt refused to the caller leaves no
    // event.
    ASSERT_GE(inotify_add_watch(watch, drive.c_str(), IN_OPEN), 0);

    // Both cases end with the same kind of message, so the text alone cannot tell them apart. The
    // count does: 0 means root's rights were not used on the link, 1 means the node itself was
    // opened once and then refused.
    struct Case {
        std::string device;
        int opensAsRoot;
        std::string message;
    } cases[] = {
        {link, 0, "cannot open " + link + ": Permission denied"},
        {drive, 1, "cannot open " + drive + ": Permission denied"},
    };
    for (const Case &c : cases) {
        std::string out = dir / "out";
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(fd, 1);
            dup2(fd, 2);
            if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(99);
            execl(tool.c_str(), tool.c_str(), (dir / "guess").c_str(), c.device.c_str(),
                  (char *)nullptr);
            _exit(98);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // The source is readable by everyone, so the failure can come only from the device.
        EXPECT_EQ(WEXITSTATUS(status), 2) << c.device;
        std::string text = readFile(out);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_EQ(opensSeen(watch), c.opensAsRoot) << c.device << " opened with root's rights";
    }
    close(watch);
}

TEST_F(Verify, UsageAndUnreadableInput) {
    Result r = verify({"-h"});
    EXPECT_EQ(r.status, 0);
    std::string text;
    for (const std::string &l : r.out) text += l + "\n";
    for (const char *part : {"SYNOPSIS", "BSTverify [maxSpeed=N] [defaults=DIR] SOURCE DEVICE",
                             "defaults=DIR", "EXIT STATUS"})
        EXPECT_NE(text.find(part), std::string::npos) << part;

    std::string root = tree("tree");
    // 40 blocks, enough to reach past block 16, where the volume descriptor belongs. The tool can
    // read that block but finds no descriptor in it, which differs from a disc that is too short.
    writeFile(tmp / "not an image", std::string(40 * 2048, 'x'));
    // Several cases have more than one thing wrong, so they also fix which check comes first: a
    // bad speed is reported although the device does not exist, and a missing source before the
    // lack of a file system.
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{}, "expected a source and a device"},
        {{root}, "expected a source and a device"},
        {{"maxSpeed=fast", root, tmp / "x"}, "bad speed in maxSpeed=fast"},
        {{root, tmp / "no disc"}, "cannot open"},
        {{tmp / "no source", tmp / "not an image"}, "cannot examine"},
        {{root, tmp / "not an image"}, "no ISO 9660 file system on the disc"},
        {{"defaults=", root, tmp / "not an image"}, "no directory in defaults="},
        {{"defaults=" + (tmp / "none"), root, tmp / "not an image"}, "cannot examine"},
        {{"defaults=" + (tmp / "not an image"), root, tmp / "not an image"}, "not a directory"},
        {{"defaults=" + root, tmp / "not an image", tmp / "not an image"},
         "defaults= goes with a directory as the source"},
        {{"defaults=" + root, "defaults=" + root, root, tmp / "not an image"},
         "expected a source and a device"},
    };
    for (const Case &k : cases) {
        r = verify(k.args);
        EXPECT_EQ(r.status, 2) << k.message;
        EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
        // Messages go to standard error and start with the program's name, while the help text
        // above is looked for on standard output.
        EXPECT_EQ(r.err.rfind("BSTverify: ", 0), 0u) << r.err;
    }
}

}  // namespace
