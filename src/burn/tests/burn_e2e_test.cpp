// The drivers end to end on an emulated writer: the real genisoimage, the
// cdrecord stand-in of the drive emulator, and the disc read back with
// isoinfo.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/process.h"
#include "base/tests/run_program.h"
#include "base/tests/wait.h"
#include "burn/cdrecord.h"
#include "burn_fixture.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// Runs a program with its standard output (and error, when merged) into a
// file; the exit status.
int runTo(const Args &argv, const std::string &outFile, bool mergeStderr = true) {
    return testutil::runProgram(argv, {.out = outFile, .err = mergeStderr ? "" : "/dev/null"});
}

bool onPath(const char *program) {
    const char *path = getenv("PATH");
    std::string all = path ? path : "";
    size_t start = 0;
    while (start <= all.size()) {
        size_t colon = all.find(':', start);
        std::string dir = all.substr(start, colon == std::string::npos ? colon : colon - start);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return false;
}

bool sameFile(const std::string &a, const std::string &b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    std::vector<char> p(1 << 20), q(1 << 20);
    for (;;) {
        x.read(p.data(), (std::streamsize)p.size());
        y.read(q.data(), (std::streamsize)q.size());
        if (x.gcount() != y.gcount()) return false;
        if (x.gcount() == 0) return true;
        if (memcmp(p.data(), q.data(), (size_t)x.gcount()) != 0) return false;
    }
}

// Bytes that do not compress, quickly.
void randomFile(const std::string &path, long long size, uint64_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    while (size > 0) {
        for (uint64_t &w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        long long n = std::min<long long>(size, (long long)(block.size() * sizeof(uint64_t)));
        out.write(reinterpret_cast<const char *>(block.data()), (std::streamsize)n);
        size -= n;
    }
}

bool noChildLeft() {
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

class Drive : public BurnFixture {
  public:
    void SetUp() override {
        BurnFixture::SetUp();
        if (!onPath("genisoimage") || !onPath("isoinfo"))
            GTEST_SKIP() << "genisoimage and isoinfo are needed";
        state = tmp / "vdrive";
        setenv("VDRIVE_DIR", state.c_str(), 1);
        // Names reach genisoimage as the bytes the store keeps; in the C
        // locale it takes them for ISO 8859-1, as the daemon's service does.
        setenv("LC_ALL", "C", 1);
        ASSERT_EQ(vd({"add-writer", "0,0,0"}), 0);
        ASSERT_EQ(vd({"add-reader", "0,1,0"}), 0);
        ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
        settings["cdrecordPath"] = std::string(BST_BINARY_DIR) + "/libexec/vdrive/cdrecord";
        settings["mkisofsPath"] = "genisoimage";
        settings["setSchedulerPath"] = std::string(BST_BINARY_DIR) + "/bin/setScheduler";
        settings["gracetime"] = "2";
        rawWriter = state + "/dev/scd0";
        rawReader = state + "/dev/scd1";
    }

    int vd(Args args) {
        args.insert(args.begin(), {std::string(BST_BINARY_DIR) + "/bin/vdrive", "--dir", state});
        return runTo(args, tmp / "vdrive.out");
    }
    std::string vdStatus() {
        vd({"status", "0,0,0"});
        return testutil::readFile(tmp / "vdrive.out");
    }
    std::string isoinfo(Args args, const std::string &device = "") {
        args.insert(args.begin(), {"isoinfo", "-i", device.empty() ? rawWriter : device});
        std::string out = tmp / "isoinfo.out";
        EXPECT_EQ(runTo(args, out, false), 0);
        return testutil::readFile(out);
    }
    std::set<std::string> listing(Args how, const std::string &session = "") {
        if (!session.empty()) how.insert(how.end(), {"-T", session});
        how.push_back("-f");
        std::string text = isoinfo(how);
        std::set<std::string> out;
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.insert(text.substr(start, nl - start));
        return out;
    }
    // Every path of a tree as isoinfo -f names them.
    static std::set<std::string> treePaths(const std::string &root) {
        std::set<std::string> out;
        for (auto &e : fs::recursive_directory_iterator(root))
            out.insert("/" + fs::relative(e.path(), root).string());
        return out;
    }
    // The tree as written: every path there, every file byte for byte.
    void expectTreeOnDisc(const std::string &root, const std::string &session = "") {
        EXPECT_EQ(listing({"-R"}, session), treePaths(root));
        EXPECT_EQ(listing({"-J", "-j", "iso8859-1"}, session), treePaths(root));
        for (auto &e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            std::string name = "/" + fs::relative(e.path(), root).string();
            std::string out = tmp / "extracted";
            Args a = {"isoinfo", "-R", "-i", rawWriter};
            if (!session.empty()) a.insert(a.end(), {"-T", session});
            a.insert(a.end(), {"-x", name});
            ASSERT_EQ(runTo(a, out, false), 0) << name;
            EXPECT_TRUE(sameFile(out, e.path().string())) << name;
            unlink(out.c_str());
        }
    }

    // A session tree: nested directories, an empty file and an empty
    // directory, names with blanks and non-ASCII characters (UTF-8 and
    // ISO 8859-1 bytes).
    std::string makeTree(const std::string &name, long long bigBytes) {
        std::string root = tmp / name;
        fs::create_directories(root + "/dir with blanks/nested deeper/deepest");
        fs::create_directories(root + "/empty dir");
        write(name + "/top.txt", "top of " + name + "\n");
        write(name + "/empty", "");
        write(name + "/dir with blanks/nested deeper/deepest/leaf.txt", "leaf of " + name + "\n");
        write(name +
                  "/dir with blanks/\xc3\xbcnic\xc3\xb6"
                  "de \xc3\xb1"
                  "ame.txt",
              "utf-8\n");
        write(name + "/dir with blanks/caf\xe9 \xfc.txt", "latin-1\n");
        randomFile(root + "/dir with blanks/nested deeper/some.bin", 300 * 1024 + 7, 1);
        if (bigBytes > 0) randomFile(root + "/big " + name + ".bin", bigBytes, 2);
        return root;
    }
    void useSession(const std::string &root) {
        source.tracks = {root};
        medium = MediumState();
    }
    void burn() {
        std::unique_ptr<Process> image = recorder().run_mkisofs(options, source);
        recorder().run_cdrecord2(options, source, std::move(image));
    }
    std::string burnFailure() {
        return testutil::thrownMessage([&] { burn(); });
    }
    // The arguments of the last command line logged for the program.
    Args lastCommand(const std::string &program) const {
        Args found, current;
        bool in = false;
        for (const std::string &m : log.messages()) {
            if (m.rfind("Process: <", 0) == 0) {
                in = m == "Process: <" + program + ">";
                if (in) current.clear();
                continue;
            }
            size_t open = m.find(": <");
            if (in && open != std::string::npos && m.back() == '>') {
                current.push_back(m.substr(open + 3, m.size() - open - 4));
                found = current;
            }
        }
        return found;
    }
    // The numbers cdrecord -msinfo prints for the disc.
    std::string emulatorMsinfo() {
        runTo({settings["cdrecordPath"], "dev=0,0,0", "-msinfo"}, tmp / "msinfo.out");
        // The pair's line, after wodim's warning about the device's form.
        std::istringstream out(testutil::readFile(tmp / "msinfo.out"));
        std::string line;
        while (std::getline(out, line))
            if (line.find_first_not_of("0123456789,") == std::string::npos) return line;
        return "";
    }

    std::string state;
};

bool contains(const Args &args, const Args &part) {
    return std::search(args.begin(), args.end(), part.begin(), part.end()) != args.end();
}

TEST_F(Drive, TreeReadsBackByteForByteOnTheFlyAndThroughTheImageFile) {
    std::string root = makeTree("tree", 100LL * 1024 * 1024);
    for (bool onTheFly : {true, false}) {
        SCOPED_TRACE(onTheFly ? "on the fly" : "image file");
        cfg.reset();
        rec.reset();
        sink.lines.clear();
        settings["imageOnTheFly"] = onTheFly ? "true" : "false";
        ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
        useSession(root);
        burn();
        // Measured first on the fly; counted while it is made otherwise.
        EXPECT_GT(onTheFly ? medium.imageSectors : medium.imageKBytes / 2, 100 * 512);
        EXPECT_TRUE(sink.has("HINT", "CD was closed"));
        // On the fly nothing but the disc holds the image.
        EXPECT_EQ(fs::exists(imageFile()), !onTheFly);
        if (onTheFly) {
            EXPECT_TRUE(fs::is_empty(tmp / "spool"));
        }
        expectTreeOnDisc(root);
        EXPECT_TRUE(noChildLeft());
    }
}

// On the fly the writer is told the image's size before it has seen the
// image; the size is measured while the image's own run already walks the
// tree. A size told too early (the last burn's), too late or not at all
// shows as a track that is not the image: cut, padded or refused.
TEST_F(Drive, OnTheFlyTheTrackIsTheMeasuredImage) {
    settings["imageOnTheFly"] = "true";
    const struct {
        const char *name;
        long long bigBytes;
    } trees[] = {{"middle", 3 << 20}, {"larger", 9 << 20}, {"smaller", 1 << 20}};
    // One medium record through all of them, as the daemon keeps it.
    medium = MediumState();
    for (const auto &t : trees) {
        SCOPED_TRACE(t.name);
        std::string root = makeTree(t.name, t.bigBytes);
        ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
        source.tracks = {root};
        medium.msinfoStart = medium.msinfoNext = -1;
        EXPECT_EQ(burnFailure(), "");
        Args cdrecord = lastCommand(settings["cdrecordPath"]);
        std::string tsize = "tsize=" + std::to_string(medium.imageSectors) + "s";
        EXPECT_NE(std::find(cdrecord.begin(), cdrecord.end(), tsize), cdrecord.end()) << tsize;
        std::string volume = isoinfo({"-d"});
        std::string size = std::to_string(medium.imageSectors);
        EXPECT_NE(volume.find("Volume size is: " + size + "\n"), std::string::npos) << volume;
        EXPECT_NE(vdStatus().find("track 1: start 0 size " + size + " data"), std::string::npos)
            << vdStatus();
        expectTreeOnDisc(root);
        EXPECT_TRUE(noChildLeft());
    }
}

TEST_F(Drive, NamesAsTheOptionsSay) {
    std::string root = makeTree("names", 0);
    struct Case {
        bool joliet, rockRidge;
    } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.joliet) + std::to_string(c.rockRidge));
        ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
        rec.reset();
        useSession(root);
        options.joliet = c.joliet;
        options.rockRidge = c.rockRidge;
        burn();
        std::string d = isoinfo({"-d"});
        EXPECT_EQ(d.find("NO Joliet present") == std::string::npos, c.joliet) << d;
        EXPECT_EQ(d.find("NO Rock Ridge present") == std::string::npos, c.rockRidge) << d;
        if (c.rockRidge) {
            EXPECT_EQ(listing({"-R"}), treePaths(root));
        }
        if (c.joliet) {
            EXPECT_EQ(listing({"-J", "-j", "iso8859-1"}), treePaths(root));
        }
    }
}

TEST_F(Drive, SecondSessionMergedOrHidden) {
    std::string one = makeTree("one", 0);
    std::string two = makeTree("two", 0);
    write("two/only in two.txt", "new\n");
    // genisoimage keeps the earlier copy of a file of the same name, size
    // and time; this one differs in size.
    write("two/top.txt", "top of two, a longer text\n");
    for (bool hide : {false, true}) {
        SCOPED_TRACE(hide ? "hideContents" : "merged");
        cfg.reset();
        rec.reset();
        ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
        // The first session on the fly, the second through the image file,
        // or the other way round.
        settings["imageOnTheFly"] = hide ? "false" : "true";
        options = BurnOptions();
        options.closeCD = false;
        useSession(one);
        burn();
        EXPECT_FALSE(sink.has("HINT", "CD was closed"));
        EXPECT_EQ(medium.msinfoStart, 0);
        EXPECT_EQ(medium.msinfoNext, 0);

        std::string ms = emulatorMsinfo();
        ASSERT_EQ(ms.find(',') != std::string::npos, true) << ms;
        int start = std::stoi(ms.substr(0, ms.find(',')));
        int next = std::stoi(ms.substr(ms.find(',') + 1));
        cfg.reset();
        rec.reset();
        sink.lines.clear();
        settings["imageOnTheFly"] = hide ? "true" : "false";
        options.hideContents = hide;
        useSession(two);  // a new disc record, as after a reservation
        burn();
        EXPECT_EQ(medium.msinfoStart, start);
        EXPECT_EQ(medium.msinfoNext, next);
        EXPECT_TRUE(sink.has(
            "HINT", "msinfo " + std::to_string(2 * start) + " " + std::to_string(2 * next)));
        Args mkisofs = lastCommand("genisoimage");
        EXPECT_TRUE(contains(mkisofs, {"-C", ms}));
        EXPECT_EQ(contains(mkisofs, {"-M", rawWriter}), !hide);

        // The first session as it was; the second with both trees or only
        // its own.
        EXPECT_EQ(listing({"-R"}), treePaths(one));
        std::string second = std::to_string(next);
        if (hide) {
            expectTreeOnDisc(two, second);
        } else {
            std::set<std::string> both = treePaths(one);
            for (const std::string &p : treePaths(two)) both.insert(p);
            EXPECT_EQ(listing({"-R"}, second), both);
            // Same names: the second session's files win; the first's
            // remain readable through the first session.
            EXPECT_EQ(isoinfo({"-R", "-T", second, "-x", "/only in two.txt"}), "new\n");
            EXPECT_EQ(isoinfo({"-R", "-T", second, "-x", "/top.txt"}),
                      "top of two, a longer text\n");
            EXPECT_EQ(isoinfo({"-R", "-x", "/top.txt"}), "top of one\n");
        }
    }
}

TEST_F(Drive, BootImagesInTheirThreeForms) {
    std::string root = makeTree("boot", 0);
    struct Case {
        long long size;
        const char *kind;
        const char *media;
    } cases[] = {
        {1474560, nullptr, "1.44"},
        {2 * 1024 * 1024, "-no-emul-boot", "No Emulation"},
        {20 * 1024 * 1024, "-hard-disk-boot", "Hard Disk"},
    };
    options.hasBootImage = true;
    options.bootImage = "boot.img";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        std::string boot = root + "/boot.img";
        unlink(boot.c_str());
        {
            // A hard disk image needs a partition table: one partition.
            std::vector<unsigned char> mbr(512, 0);
            const unsigned char entry[16] = {0x80, 1, 1, 0, 0x83, 15,   63, 1,
                                             63,   0, 0, 0, 0x40, 0x9C, 0,  0};
            memcpy(&mbr[446], entry, sizeof entry);
            mbr[510] = 0x55;
            mbr[511] = 0xAA;
            std::ofstream out(boot, std::ios::binary);
            out.write(reinterpret_cast<const char *>(mbr.data()), (std::streamsize)mbr.size());
        }
        ASSERT_EQ(truncate(boot.c_str(), c.size), 0);
        ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
        rec.reset();
        useSession(root);
        burn();
        Args mkisofs = lastCommand("genisoimage");
        Args form = {"-eltorito-boot", "boot.img"};
        if (c.kind) form.push_back(c.kind);
        form.push_back("-joliet");
        EXPECT_TRUE(contains(mkisofs, form));
        std::string d = isoinfo({"-d"});
        EXPECT_NE(d.find(std::string("Boot media ")), std::string::npos) << d;
        size_t at = d.find("Boot media ");
        EXPECT_NE(d.substr(at, d.find('\n', at) - at).find(c.media), std::string::npos) << d;
    }
}

TEST_F(Drive, FaultsReachTheCallerAsTheirCause) {
    std::string root = makeTree("faults", 2 * 1024 * 1024);
    // The image's size, from a write that works.
    useSession(root);
    burn();
    int sectors = medium.imageKBytes / 2;
    ASSERT_GT(sectors, 1000);

    // How a case writes: "fly" on the fly, "overburn", "multi" without
    // closing the disc.
    struct Case {
        const char *name;
        Args setup;  // a vdrive verb after a new blank CD-R
        int discBlocks;
        std::string how;
        std::string cause;
    };
    const Args writeError = {"fault", "0,0,0", "write-error", "3", "0C", "00", "write error"};
    const Case cases[] = {
        {"sense data of the failed write", writeError, 0, "", "write error"},
        {"the same on the fly", writeError, 0, "fly", "write error"},
        {"larger than the disc", {}, sectors - 10, "", "may not fit"},
        {"larger than the disc on the fly", {}, sectors - 10, "fly", "may not fit"},
        {"larger than the disc, overburnt", {}, sectors - 10, "overburn", ""},
        {"no room for a further session", {}, sectors + 11249, "multi", "restartWithoutMulti"},
        {"room for one more", {}, sectors + 11250, "multi", ""},
        {"a drive that wants the disc re-loaded",
         {"fault", "0,0,0", "reload"},
         0,
         "",
         "Hardware error. Try again!"},
        {"a high speed medium",
         {"fault", "0,0,0", "high-speed"},
         0,
         "fly",
         "Trying to use high speed medium on low speed writer."},
        {"a disc the drive does not see",
         {"fault", "0,0,0", "no-medium"},
         0,
         "fly",
         "unknown cdrecord error"},
        {"no disc in the drive", {"eject", "0,0,0"}, 0, "", "unknown cdrecord error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Args insert = {"insert", "0,0,0", "cd-r"};
        if (c.discBlocks > 0)
            insert.insert(insert.end(), {"--blocks", std::to_string(c.discBlocks)});
        ASSERT_EQ(vd(insert), 0);
        ASSERT_EQ(vd({"fault", "0,0,0", "clear"}), 0);
        // A multi-session write may be stopped at wodim's "Last chance to
        // quit" line; a drive counts its grace time down in seconds before
        // it writes, which the emulator does only at a set speed.
        ASSERT_EQ(vd({"speed", "0,0,0", c.how == "multi" ? "500" : "0"}), 0);
        if (!c.setup.empty()) {
            ASSERT_EQ(vd(c.setup), 0);
        }
        cfg.reset();
        rec.reset();
        sink.lines.clear();
        settings["imageOnTheFly"] = c.how == "fly" ? "true" : "false";
        options = BurnOptions();
        options.overburn = c.how == "overburn";
        options.closeCD = c.how != "multi";
        useSession(root);
        EXPECT_EQ(burnFailure(), c.cause);
        EXPECT_TRUE(noChildLeft());
        if (c.cause.empty()) {
            EXPECT_EQ(isoinfo({"-R", "-x", "/top.txt"}), "top of faults\n");
        } else if (c.setup.empty() || c.setup[0] != "eject") {
            // Nothing of a failed write stays on the disc.
            EXPECT_NE(vdStatus().find("tracks: 0\n"), std::string::npos) << vdStatus();
        }
    }
    ASSERT_EQ(vd({"fault", "0,0,0", "clear"}), 0);
    // A disc with no room for a further session is written closed instead,
    // after the write with -multi was stopped at its last chance.
    ASSERT_EQ(vd({"speed", "0,0,0", "500"}), 0);
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r", "--blocks", std::to_string(sectors + 11249)}), 0);
    rec.reset();
    options = BurnOptions();
    useSession(root);
    EXPECT_EQ(burnFailure(), "");
    EXPECT_TRUE(sink.has("HINT", "CD was closed"));
    // And a closed disc takes nothing more.
    EXPECT_EQ(burnFailure(), "can't read first writable address");
}

TEST_F(Drive, FailingGenisoimage) {
    std::string root = makeTree("failing", 0);
    struct Case {
        const char *name;
        bool onTheFly;
        const char *mkisofsArgs;
        const char *bootImage;
        std::string measuring, writing;
    } cases[] = {
        {"a boot image that is not there", false, "", "no such boot image", "can't make CD-image",
         ""},
        {"an option it does not know", true, "-no-such-option", nullptr, "can't make CD-image", ""},
        // Measuring does not look at the boot image; on the fly the failure
        // shows as cdrecord's.
        {"a boot image that is not there, on the fly", true, "", "no such boot image", "",
         "unknown cdrecord error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cfg.reset();
        rec.reset();
        settings["imageOnTheFly"] = c.onTheFly ? "true" : "false";
        settings["mkisofsArgs"] = c.mkisofsArgs;
        options.hasBootImage = c.bootImage != nullptr;
        options.bootImage = c.bootImage ? c.bootImage : "";
        useSession(root);
        std::unique_ptr<Process> image;
        EXPECT_EQ(testutil::thrownMessage([&] { image = recorder().run_mkisofs(options, source); }),
                  c.measuring);
        if (c.measuring.empty()) {
            EXPECT_EQ(testutil::thrownMessage(
                          [&] { recorder().run_cdrecord2(options, source, std::move(image)); }),
                      c.writing);
        }
        EXPECT_TRUE(noChildLeft());
    }
}

// Whether a child of this process named genisoimage runs round-robin at 97.
int realtimeGenisoimage() {
    int found = 0;
    DIR *proc = opendir("/proc");
    if (!proc) return 0;
    while (struct dirent *e = readdir(proc)) {
        int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        // The process may end while it is looked at.
        int fd = open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[1024];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n <= 0) continue;
        std::string text(buf, (size_t)n);
        size_t close = text.rfind(')');
        if (text.find("(genisoimage)") == std::string::npos || close == std::string::npos) continue;
        int ppid = 0;
        char st;
        if (sscanf(text.c_str() + close + 1, " %c %d", &st, &ppid) != 2 || ppid != getpid())
            continue;
        struct sched_param sp = {};
        if (sched_getscheduler(pid) == SCHED_RR && sched_getparam(pid, &sp) == 0 &&
            sp.sched_priority == 97)
            found = 1;
        else
            found = -1;
    }
    closedir(proc);
    return found;
}

TEST_F(Drive, ProgressAtSingleSpeed) {
    std::string root = tmp / "slow";
    fs::create_directories(root);
    randomFile(root + "/two megabytes.bin", 2 * 1024 * 1024, 3);
    settings["imageOnTheFly"] = "true";
    ASSERT_EQ(vd({"speed", "0,0,0", "1"}), 0);
    useSession(root);
    recorder().run_mkisofs(options, source);

    std::atomic<bool> running{true};
    std::atomic<int> realtime{0};
    std::thread watcher([&] {
        while (running) {
            int r = realtimeGenisoimage();
            if (r != 0) realtime = r;
            usleep(50 * 1000);
        }
    });
    sink.lines.clear();
    time_t started = time(nullptr);
    recorder().run_cdrecord2(options, source);
    running = false;
    watcher.join();
    // 1024 blocks at 75 a second.
    EXPECT_GE(time(nullptr) - started, 13);

    std::vector<std::pair<int, int>> tracks;
    std::vector<int> percent;
    size_t lastTrack = 0, fixating = 0;
    for (size_t i = 0; i < sink.lines.size(); i++) {
        const SentLine &l = sink.lines[i];
        int n, m;
        if (l.tag == "HINT" && sscanf(l.text.c_str(), "Track 01: %d of %d", &n, &m) == 2) {
            tracks.push_back({n, m});
            lastTrack = i;
        }
        if (l.tag == "HINT" && l.text == "fixating") {
            fixating = i;
            EXPECT_EQ(l.state, WriterStatus::kFixating);
        }
        if (l.state == WriterStatus::kWriting) percent.push_back(l.percentDone);
    }
    ASSERT_GE(tracks.size(), 3u);
    EXPECT_EQ(tracks.front().first, 0);
    EXPECT_EQ(tracks.back().first, tracks.back().second);
    EXPECT_EQ(tracks.back().second, 2);
    for (size_t i = 1; i < tracks.size(); i++) EXPECT_GE(tracks[i].first, tracks[i - 1].first);
    ASSERT_FALSE(percent.empty());
    EXPECT_EQ(percent.front(), 0);
    EXPECT_EQ(percent.back(), 100);
    EXPECT_TRUE(std::is_sorted(percent.begin(), percent.end()));
    EXPECT_GT(std::set<int>(percent.begin(), percent.end()).size(), 2u);
    EXPECT_GT(fixating, lastTrack);
    EXPECT_EQ(sink.lines.back().text, "CD was closed");
    // A blank 80-minute disc: 360000 blocks, the free ones after the image
    // and a first session's lead-in and lead-out, in KBytes.
    EXPECT_TRUE(sink.has("HINT", "capacity 720000 720000 " +
                                     std::to_string(2 * (360000 - medium.imageSectors - 11250))));
    // mkisofs ran at real-time priority while it fed cdrecord, where the
    // system allows it.
    struct sched_param sp = {};
    sp.sched_priority = Recorder::kRealtimePriority;
    Process probe("sleep");
    probe.addArg("5");
    probe.start();
    if (sched_setscheduler(probe.getPid(), SCHED_RR, &sp) == 0) {
        EXPECT_EQ(realtime.load(), 1) << "0: genisoimage not seen, -1: not at RR 97";
    }
    probe.terminate();
    expectTreeOnDisc(root);
}

TEST_F(Drive, BlankingARewritableDisc) {
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-rw"}), 0);
    std::string root = makeTree("rw", 0);
    useSession(root);
    burn();
    ASSERT_NE(vdStatus().find("tracks: 1\n"), std::string::npos);

    // 4500 blocks at ten times 75 a second: six silent seconds.
    ASSERT_EQ(vd({"speed", "0,0,0", "10"}), 0);
    sink.lines.clear();
    recorder().run_cdrecordBlank(options, "fast");
    Args hints = sink.texts("HINT");
    ASSERT_GE(hints.size(), 4u);
    EXPECT_EQ(hints.back(), "percentDone 100.000000");
    double last = -1;
    for (const std::string &h : hints) {
        double p;
        ASSERT_EQ(sscanf(h.c_str(), "percentDone %lf", &p), 1) << h;
        EXPECT_GT(p, last);
        last = p;
    }
    EXPECT_EQ(writer.percentDone, 100);
    EXPECT_EQ(writer.state, WriterStatus::kBlanking);
    EXPECT_NE(vdStatus().find("tracks: 0\n"), std::string::npos);

    ASSERT_EQ(vd({"speed", "0,0,0", "0"}), 0);
    burn();
    sink.lines.clear();
    recorder().run_cdrecordBlank(options, "all");
    EXPECT_EQ(sink.texts("HINT"), Args{"percentDone 100.000000"});
    EXPECT_NE(vdStatus().find("tracks: 0\n"), std::string::npos);
    EXPECT_TRUE(medium.erasable);

    // A CD-R cannot be blanked.
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
    EXPECT_EQ(testutil::thrownMessage([&] { recorder().run_cdrecordBlank(options, "fast"); }),
              "cannot write medium - incompatible format");
    EXPECT_FALSE(medium.erasable);
}

TEST_F(Drive, CopyOfTheMasterInTheReader) {
    std::string root = makeTree("master", 1024 * 1024);
    std::string master = tmp / "master.iso";
    ASSERT_EQ(runTo({"genisoimage", "-quiet", "-R", "-J", "-o", master, root}, tmp / "geniso.out"),
              0);
    ASSERT_EQ(vd({"insert", "0,1,0", "--master", master}), 0);
    recorder().run_cdrecordCopy(options, 0);
    EXPECT_TRUE(sink.has("HINT", "CD was closed"));
    EXPECT_FALSE(sink.texts("HINT").empty());
    std::string disc = testutil::readFile(rawWriter);
    std::string image = testutil::readFile(master);
    ASSERT_GE(disc.size(), image.size());
    EXPECT_TRUE(disc.compare(0, image.size(), image) == 0);
    expectTreeOnDisc(root);
}

TEST_F(Drive, Trays) {
    recorder().eject();
    EXPECT_NE(vdStatus().find("tray: open\n"), std::string::npos);
    recorder().load();
    EXPECT_NE(vdStatus().find("tray: closed\n"), std::string::npos);
    ejectReaderTray(config(), 0);
    vd({"status", "0,1,0"});
    EXPECT_NE(testutil::readFile(tmp / "vdrive.out").find("tray: open\n"), std::string::npos);
    // The medium checks of the jobs read the unit's state through the same
    // parser.
    Cdrecord inquiry(config(), 0, nullptr);
    inquiry.addArg("-inq");
    inquiry.addArg("-V");
    inquiry.run();
    EXPECT_TRUE(inquiry.unitReadyPassed());
    ASSERT_EQ(vd({"eject", "0,0,0"}), 0);
    Cdrecord again(config(), 0, nullptr);
    again.addArg("-inq");
    again.addArg("-V");
    again.run();
    EXPECT_FALSE(again.unitReadyPassed());
    EXPECT_TRUE(again.noMedium());
    EXPECT_FALSE(again.noMediumTrayClosed());
}

}  // namespace
