// The whole burn path with the drives named either way, bus,target,lun or
// device file: the daemon finds them by that name, every tool it runs gets
// that name (or the file itself as the raw device), and data, audio, DVD+RW
// and copies (cdrecord's and cdrdao's) reach the disc.
#include "copy_fixture.h"

namespace {

using namespace jobs;

// Runs each burn scenario once per Naming value and judges it by the daemon's replies, the data
// that reached the disc and the log. A test calls startNamed first, because the log searches
// depend on the level set there, then connects, sends its job and inspects the outcome. The name
// helpers turn the parameter into the expected strings, so the test bodies need no branch on the
// form. ran and ranPair look for what the log must hold, expectNoOtherNames for what it must not.
struct Naming {
    const char *name;
    bool byPath;
};

class NamedDrivesE2E : public CopyE2E, public ::testing::WithParamInterface<Naming> {
  protected:
    // Command lines are logged from level 4 on.
    void startNamed(std::vector<std::string> extra = {}) {
        extra.push_back("logLevel 4");
        start(extra, GetParam().byPath ? Args{"--by-path"} : Args{});
    }
    std::string writer() const {
        return GetParam().byPath ? box->dir + "/dev/sr0" : std::string("0,0,0");
    }
    std::string reader() const {
        return GetParam().byPath ? box->dir + "/dev/sr1" : std::string("1,0,0");
    }
    // By path, one file serves as both name and raw device; by bus,target,lun the raw device is a
    // separate scd file below vdriveDir.
    std::string writerRaw() const { return GetParam().byPath ? writer() : vdriveDir + "/dev/scd0"; }
    std::string readerRaw() const { return GetParam().byPath ? reader() : vdriveDir + "/dev/scd1"; }
    // The detection found the drives by the name of the form.
    void expectDetected() {
        std::string log = box->logText();
        EXPECT_NE(log.find("writer = " + writer() + ", writerRawDevice = " + writerRaw()),
                  std::string::npos);
        EXPECT_NE(log.find("reader = " + reader() + ", readerRawDevice = " + readerRaw()),
                  std::string::npos);
    }
    // An argument some logged command line had, as the log shows it.
    bool ran(const std::string &argument) {
        // The brackets make the whole argument match: searching for the path of sr0 does not hit
        // <dev=...> with the same path inside.
        return box->logText().find(": <" + argument + ">\n") != std::string::npos;
    }
    // Two arguments, one after the other, of some logged command line.
    bool ranPair(const std::string &first, const std::string &second) {
        std::string log = box->logText();
        std::string a = ": <" + first + ">\n";
        // Every occurrence is tried, since an option may be logged more than once with different
        // arguments behind it.
        for (size_t at = log.find(a); at != std::string::npos; at = log.find(a, at + 1)) {
            size_t next = at + a.size();
            size_t end = log.find('\n', next);
            if (end == std::string::npos) break;
            std::string line = log.substr(next, end - next);
            std::string b = ": <" + second + ">";
            // Only the end of the line is compared, as the log puts its own text before the
            // argument. The size check comes first because the subtraction would otherwise wrap
            // and compare would throw.
            if (line.size() >= b.size() && line.compare(line.size() - b.size(), b.size(), b) == 0)
                return true;
        }
        return false;
    }
    // No command line named a drive the other way.
    void expectNoOtherNames() {
        std::string log = box->logText();
        if (GetParam().byPath) {
            EXPECT_EQ(log.find("<dev=0,0,0>"), std::string::npos);
            EXPECT_EQ(log.find("<dev=1,0,0>"), std::string::npos);
            EXPECT_EQ(log.find("/dev/scd"), std::string::npos);
        } else {
            EXPECT_EQ(log.find("/dev/sr"), std::string::npos);
        }
    }
};

TEST_P(NamedDrivesE2E, DataSessionVerified) {
    startNamed();
    std::string root = makeTree("named", 1u << 20);
    auto c = connect();
    Lines reply = burnVerified(*c, root);
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_TRUE(has(reply, "HINT verifying"));
    expectTreeOn(disc(), root);
    expectDetected();
    EXPECT_TRUE(ran("dev=" + writer()));
    // The verify tool reads the disc through the raw device.
    EXPECT_TRUE(ran(writerRaw()));
    expectNoOtherNames();
}

TEST_P(NamedDrivesE2E, AudioSession) {
    if (!onPath("sox")) GTEST_SKIP() << "sox is needed";
    startNamed();
    std::string wav = box->dir + "/tone.wav";
    // One second of 16-bit stereo at 44100 Hz is 176400 bytes, exactly 75 audio sectors of 2352
    // bytes.
    ASSERT_EQ(
        runTo({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1", "sine", "440"},
              "/dev/null"),
        0);
    auto c = connect();
    ASSERT_EQ(c->command("newSession"), Lines{"OK "});
    std::string data = e2e::readFile(wav);
    for (int i = 0; i < 2; i++) {
        c->send("putTrack wav " + std::to_string(data.size()) + "\n" + data);
        ASSERT_EQ(c->reply(), Lines{"OK file stored"});
    }
    Lines reply = c->command("burnSession");
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    // Drops the 44 bytes of WAV header, leaving the samples that the disc should carry.
    std::string pcm = data.substr(44);
    for (int n = 1; n <= 2; n++) {
        // The media file is called 0,0,0 in both forms, so writer() would not do here.
        std::string raw =
            e2e::readFile(vdriveDir + "/media/0,0,0.t0" + std::to_string(n) + ".cdda");
        // Only the first pcm.size() bytes count, so padding after them is accepted, while a
        // shorter track fails.
        EXPECT_TRUE(raw.compare(0, pcm.size(), pcm) == 0) << "track " << n;
    }
    EXPECT_TRUE(ran("dev=" + writer()));
    expectNoOtherNames();
}

TEST_P(NamedDrivesE2E, DVDPlusRW) {
    startNamed();
    ASSERT_EQ(vd({"insert", writer(), "dvd+rw"}), 0);
    std::string root = makeTree("dvd", 1u << 20);
    auto c = connect();
    upload(*c, root);
    EXPECT_EQ(c->command("setMedium DVD+RW"), Lines{"OK "});
    Lines reply = c->command("burnSession");
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    expectTreeOn(disc(), root);
    EXPECT_TRUE(ranPair("-Z", writerRaw()));
    expectNoOtherNames();
}

TEST_P(NamedDrivesE2E, CopiesByCdrecord) {
    startNamed({"copySupport on"});
    std::string image = makeImage(makeTree("copied", 1u << 20));
    auto c = connect();
    Lines reply = copy(*c, {"insert", reader(), "--master", image});
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    expectCopied(image);
    EXPECT_TRUE(ran("dev=" + writer()));
    // Here the reader appears as its raw device; the cdrdao test expects the drive name itself,
    // which differs in the bus,target,lun form.
    EXPECT_TRUE(ranPair("-isosize", readerRaw()));
    expectNoOtherNames();
}

TEST_P(NamedDrivesE2E, CopiesByCdrdao) {
    startNamed({"copySupport on", "cdrdao on"});
    std::string image = makeImage(makeTree("cdrdao", 1u << 20));
    auto c = connect();
    Lines reply = copy(*c, {"insert", reader(), "--master", image});
    // The final reply is the same as without cdrdao, so the argument pairs below are what show
    // that cdrdao ran.
    ASSERT_EQ(reply.back(), "OK cdrecord success");
    expectCopied(image);
    EXPECT_TRUE(ranPair("--source-device", reader()));
    EXPECT_TRUE(ranPair("--device", writer()));
    expectNoOtherNames();
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in Naming's namespace;
// without it the parameter would be printed as raw bytes.
void PrintTo(const Naming &n, std::ostream *out) {
    *out << n.name;
}

INSTANTIATE_TEST_SUITE_P(Forms, NamedDrivesE2E,
                         ::testing::Values(Naming{"BusTargetLun", false},
                                           Naming{"DeviceFile", true}),
                         [](const ::testing::TestParamInfo<Naming> &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // label is used and not a drive name such as 0,0,0.
                             return std::string(info.param.name);
                         });

}  // namespace
