// Audio sessions burnt by the real daemon's burn job on the emulated writer:
// tracks uploaded as MP3, Ogg Vorbis and WAV become the disc's audio tracks.
#include "jobs_fixture.h"

namespace {

using namespace jobs;

constexpr size_t kAudioBlock = 2352;

Lines linesOf(const std::string &text) {
    Lines out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

class AudioJobsE2E : public JobsE2E {
  protected:
    void SetUp() override {
        JobsE2E::SetUp();
        if (IsSkipped()) return;
        for (const char *p : {"sox", "mpg123", "ogg123", "lame", "oggenc"}) {
            if (!onPath(p)) GTEST_SKIP() << "sox, mpg123, ogg123, lame and oggenc are needed";
        }
    }
    void make(const Args &argv) { ASSERT_EQ(runTo(argv, box->dir + "/make.out"), 0) << argv[0]; }
};

TEST_F(AudioJobsE2E, ThreeUploadedTracksAreThreeAudioTracksOnTheDisc) {
    start();
    std::string src = box->dir + "/upload";
    fs::create_directories(src);
    std::string cd = src + "/cd.wav", mono = src + "/mono22.wav";
    make({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", cd, "synth", "2", "sine", "440",
          "sine", "550"});
    make({"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", mono, "synth", "1.5", "sine", "330"});
    make({"lame", "--quiet", cd, src + "/t.mp3"});
    make({"oggenc", "-Q", "-o", src + "/t.ogg", mono});
    ASSERT_FALSE(HasFailure());

    auto c = connect();
    ASSERT_EQ(c->command("newSession audio"), Lines{"OK "});
    struct Upload {
        const char *kind;
        std::string file;
    } uploads[] = {{"mp3", src + "/t.mp3"}, {"ogg", src + "/t.ogg"}, {"wav", mono}};
    for (const Upload &u : uploads) {
        std::string data = e2e::readFile(u.file);
        c->send(std::string("putTrack ") + u.kind + " " + std::to_string(data.size()) + "\n" +
                data);
        ASSERT_EQ(c->reply(), Lines{"OK file stored"}) << u.kind;
    }
    // Closed and opened again, as a client that burns later does; the
    // tracks as the daemon stored them, before the burn.
    ASSERT_EQ(c->command("closeSession"), Lines{"OK "});
    ASSERT_EQ(c->command("openSession audio").back(), "OK ");
    std::vector<std::string> pcm;
    for (int n = 1; n <= 3; n++) {
        std::string track;
        for (auto &e : fs::recursive_directory_iterator(box->dir + "/spool")) {
            if (e.path().filename() == "track00" + std::to_string(n) + ".wav")
                track = e.path().string();
        }
        ASSERT_FALSE(track.empty()) << "track " << n;
        pcm.push_back(e2e::readFile(track).substr(44));
        ASSERT_FALSE(pcm.back().empty());
    }

    Lines reply = c->command("burnSession");
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_TRUE(has(reply, "HINT CD was closed"));

    // Out of the writer after the burn (ejectOnDone); pushed back in to be read.
    EXPECT_TRUE(trayOpen());
    ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    std::string cdrecord = std::string(BST_BINARY_DIR) + "/libexec/vdrive/cdrecord";
    std::string tocFile = box->dir + "/toc.out";
    ASSERT_EQ(runTo({cdrecord, "dev=0,0,0", "-toc"}, tocFile, vdriveDir), 0);
    Lines toc = linesOf(e2e::readFile(tocFile));
    ASSERT_EQ(toc.size(), 5u) << e2e::readFile(tocFile);
    EXPECT_EQ(toc[0], "first: 1 last 3");
    for (int n = 1; n <= 3; n++) {
        SCOPED_TRACE(n);
        EXPECT_NE(toc[n].find("control: 0 mode: 0"), std::string::npos) << toc[n];
        std::string raw =
            e2e::readFile(vdriveDir + "/media/0,0,0.t0" + std::to_string(n) + ".cdda");
        const std::string &p = pcm[n - 1];
        EXPECT_EQ(raw.size(), (p.size() + kAudioBlock - 1) / kAudioBlock * kAudioBlock);
        EXPECT_TRUE(raw.compare(0, p.size(), p) == 0);
    }
    Lines sessions = statistics("sessions");
    ASSERT_EQ(sessions.size(), 1u);
    // An audio session is logged as a session of tracks, not of data.
    EXPECT_NE(sessions[0].find(" I OK"), std::string::npos) << sessions[0];
}

}  // namespace
