// An audio session made by the real daemon, burnt by the driver on the
// emulated writer: the disc's table of contents has its tracks as audio
// tracks, and each track's raw audio is the PCM of its track file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/tests/run_program.h"
#include "burn_fixture.h"
#include "daemon/tests/harness.h"
#include "server/accounts.h"

// Sound files are generated, uploaded to a running daemon and turned into tracks, which are copied
// out before the daemon's sandbox goes away. The same tracks are then burnt twice, track at once
// and disc at once, each time on a fresh disc with a new recorder. After each burn the table of
// contents and the raw blocks in the emulator's state directory are compared with the track files.
extern char **environ;

namespace {

using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

// One CD block is 1/75 second of sound: 44100 samples * 4 bytes / 75 = 2352.
constexpr size_t kAudioBlock = 2352;

// Runs a program with standard output into a file; its exit status.
int runTo(const Args &argv, const std::string &outFile) {
    return testutil::runProgram(argv, {.out = outFile});
}

bool haveProgram(const char *name) {
    // "command -v" is built into the shell, hence sh. The name goes into the shell text unquoted,
    // so it must be a plain word.
    return runTo({"sh", "-c", std::string("command -v ") + name}, "/dev/null") == 0;
}

Lines linesOf(const std::string &text) {
    Lines out;
    size_t start = 0;
    // Text after the last newline is dropped: "a\nb" gives only "a". Empty lines are kept.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

class AudioBurn : public BurnFixture {
  public:
    void SetUp() override {
        BurnFixture::SetUp();
        for (const char *p : {"sox", "mpg123", "ogg123", "lame", "oggenc"}) {
            // Leaves SetUp at once, and the test body does not run either.
            if (!haveProgram(p)) GTEST_SKIP() << "sox, mpg123, ogg123, lame and oggenc are needed";
        }
        state = tmp / "vdrive";
        // The emulated cdrecord is started by the driver without a directory argument, so it has
        // to inherit this; vd passes the directory itself.
        setenv("VDRIVE_DIR", state.c_str(), 1);
        ASSERT_EQ(vd({"add-writer", "0,0,0"}), 0);
        settings["cdrecordPath"] = std::string(BST_BINARY_DIR) + "/libexec/vdrive/cdrecord";
        rawWriter = state + "/dev/scd0";
    }
    int vd(Args args) {
        args.insert(args.begin(), {std::string(BST_BINARY_DIR) + "/bin/vdrive", "--dir", state});
        return runTo(args, tmp / "vdrive.out");
    }
    // A failed assertion leaves only this function, not its caller, so the test checks HasFailure
    // once the tracks are made.
    void make(const Args &argv) { ASSERT_EQ(runTo(argv, tmp / "make.out"), 0) << argv[0]; }

    // The session's tracks as the daemon makes them from an MP3, an Ogg
    // Vorbis file and a 22050-Hz mono WAV.
    std::vector<std::string> tracksFromTheDaemon() {
        std::string cd = tmp / "cd.wav", mono = tmp / "mono22.wav";
        make({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", cd, "synth", "2", "sine", "440",
              "sine", "550"});
        make({"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", mono, "synth", "1.5", "sine",
              "330"});
        make({"lame", "--quiet", cd, tmp / "t.mp3"});
        make({"oggenc", "-Q", "-o", tmp / "t.ogg", mono});
        e2e::Sandbox box({"logLevel 3"});
        EXPECT_TRUE(box.made);
        // The unnamed stream is closed at the end of the statement, so the account is on disk
        // before the daemon starts.
        std::ofstream(box.dir + "/etc/accounts")
            << "alice:" << maskPassword("secret") << ":alice@example.org\n";
        EXPECT_TRUE(box.start()) << box.logText();
        e2e::Client c(box.port);
        EXPECT_EQ(c.reply().back(), "OK connected");
        EXPECT_EQ(c.command("setProtocol 4"), Lines{"OK "});
        EXPECT_EQ(c.command("login alice secret"), Lines{"OK LOGIN completed"});
        EXPECT_EQ(c.command("newSession cd"), Lines{"OK "});
        struct Upload {
            const char *kind;
            std::string file;
        } uploads[] = {{"mp3", tmp / "t.mp3"}, {"ogg", tmp / "t.ogg"}, {"wav", mono}};
        for (const Upload &u : uploads) {
            std::string data = testutil::readFile(u.file);
            // The bytes follow the command line directly, and the size announced there tells where
            // they end.
            c.send(std::string("putTrack ") + u.kind + " " + std::to_string(data.size()) + "\n" +
                   data);
            EXPECT_EQ(c.reply(), Lines{"OK file stored"}) << u.kind;
        }
        EXPECT_EQ(c.command("closeSession"), Lines{"OK "});
        // Kept beyond the sandbox, which goes with the daemon.
        std::vector<std::string> tracks;
        for (int n = 1; n <= 3; n++) {
            std::string name = "track00" + std::to_string(n) + ".wav";
            // This stream too is closed at once, so each copy is complete before the burn reads
            // it.
            std::ofstream(tmp / ("session/" + name), std::ios::binary)
                << testutil::readFile(box.dir + "/spool/alice-cd/" + name);
            tracks.push_back(tmp / ("session/" + name));
        }
        return tracks;
    }

    std::string state;
};

TEST_F(AudioBurn, ThreeTracksFromTheDaemonAreThreeAudioTracksOnTheDisc) {
    std::vector<std::string> tracks = tracksFromTheDaemon();
    ASSERT_FALSE(HasFailure());
    source.tracks = tracks;
    for (bool dao : {false, true}) {
        SCOPED_TRACE(dao ? "disc at once" : "track at once");
        // The pass before closed its disc, so each mode needs a new one.
        ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
        // The configuration, the recorder and the medium record start afresh, so nothing learnt in
        // the first pass reaches the second.
        cfg.reset();
        rec.reset();
        medium = MediumState();
        options.dao = dao;
        recorder().run_cdrecord2(options, source);
        EXPECT_TRUE(sink.has("HINT", "CD was closed"));

        ASSERT_EQ(runTo({settings["cdrecordPath"], "dev=0,0,0", "-toc"}, tmp / "toc.out"), 0);
        Lines toc = linesOf(testutil::readFile(tmp / "toc.out"));
        // Five lines are the header, three tracks and the lead-out. This has to be an assertion,
        // as the lines are indexed below; track n stands at index n because of the header.
        ASSERT_EQ(toc.size(), 5u) << testutil::readFile(tmp / "toc.out");
        EXPECT_EQ(toc[0], "first: 1 last 3");
        long long nextStart = 0;
        for (int n = 1; n <= 3; n++) {
            SCOPED_TRACE(n);
            const std::string &line = toc[n];
            EXPECT_EQ(line.rfind("track:   " + std::to_string(n) + " lba:", 0), 0u) << line;
            // Control 0 marks an audio track; a data track would have 4.
            EXPECT_NE(line.find("control: 0 mode: 0"), std::string::npos) << line;

            // Skips the 44-byte WAV header, leaving the bare samples.
            std::string pcm = testutil::readFile(tracks[n - 1]).substr(44);
            ASSERT_FALSE(pcm.empty());
            // At CD rate, 1.5 seconds are 264600 bytes or 112.5 blocks, so such a track fills 113
            // blocks and ends in 1176 zero bytes.
            std::string raw =
                testutil::readFile(state + "/media/0,0,0.t0" + std::to_string(n) + ".cdda");
            // Padded to whole blocks with silence.
            EXPECT_EQ(raw.size(), (pcm.size() + kAudioBlock - 1) / kAudioBlock * kAudioBlock);
            // Compared inside EXPECT_TRUE, so that a failure does not print the raw audio.
            EXPECT_TRUE(raw.compare(0, pcm.size(), pcm) == 0);
            EXPECT_EQ(raw.find_first_not_of('\0', pcm.size()), std::string::npos);
            // Track at once leaves the two-second pregap before every
            // further track; disc at once writes them one after the other.
            long long start = -1;
            sscanf(line.c_str() + line.find("lba:") + 4, "%lld", &start);
            // 150 blocks are two seconds. If track 1 has 150 blocks, track 2 starts at 300 track
            // at once and at 150 disc at once.
            if (n > 1 && !dao) nextStart += 150;
            EXPECT_EQ(start, nextStart) << line;
            // Counts on from the start that was read, so one wrong start does not fail the later
            // tracks as well.
            nextStart = start + (long long)(raw.size() / kAudioBlock);
        }
        EXPECT_EQ(toc[4].rfind("track:lout", 0), 0u);
    }
}

}  // namespace
