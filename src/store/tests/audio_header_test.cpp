// Tests of the audio header readers on made and real encoder files, and of
// the header written for a track.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/tests/test_util.h"
#include "store/audio_header.h"

namespace {

// Checks that the WAV, MP3 and Ogg readers fill an AudioInfo correctly or fail with the right
// message, and that makeWAVHeader writes what the WAV reader takes back. Most tests build a small
// file byte by byte, store it in a per-test directory, pass its path to a reader and compare the
// fields and the playing time derived from them. One test lets sox, lame and oggenc make the files
// instead, and does without those that are absent. Cleanup depends on a shared list of paths, so
// whatever creates a file must also enter it there.
class AudioFiles : public ::testing::Test {
  protected:
    void SetUp() override { dir = testutil::makeTempDir("bstaudio"); }
    // Only paths listed in made are unlinked, and rmdir refuses a directory that is not empty, so
    // an unlisted file would leave the directory behind. A path that is listed twice or was never
    // created only makes unlink fail, which is ignored.
    void TearDown() override {
        for (auto &f : made) unlink(f.c_str());
        rmdir(dir.c_str());
    }
    std::string write(const std::string &name, const std::vector<unsigned char> &bytes) {
        std::string path = dir + "/" + name;
        // The stream is a temporary, destroyed at the end of this statement, so the bytes are
        // flushed and the file closed before a reader opens the path. Writing the same name again
        // replaces the content.
        std::ofstream(path, std::ios::binary).write((const char *)bytes.data(), bytes.size());
        made.push_back(path);
        return path;
    }
    static std::string error(void (*reader)(AudioInfo &, const char *), const std::string &p) {
        AudioInfo info;
        try {
            reader(info, p.c_str());
        } catch (Exception *e) {
            // The readers throw a pointer, so the catcher has to delete it; the message is copied
            // out before owned frees the exception.
            std::unique_ptr<Exception> owned(e);
            std::string m = e->message.c_str();
            return m;
        }
        return "";
    }
    // Stores x with the low byte first and does not grow v, so at + 3 must already be inside it.
    // 44100 is 0xAC44 and becomes 44 AC 00 00.
    static void put32(std::vector<unsigned char> &v, size_t at, uint32_t x) {
        for (int i = 0; i < 4; i++) v[at + i] = (unsigned char)(x >> (8 * i));
    }
    // Fills only some of the 44 bytes: the RIFF size, the "fmt " and "data" tags, the format
    // chunk's size and the bits per sample stay zero. A test comparing against a complete header
    // must add them.
    static std::vector<unsigned char> wavHeader(int format, int channels, int rate, int align,
                                                uint32_t length) {
        std::vector<unsigned char> h(44, 0);
        memcpy(h.data(), "RIFF", 4);
        memcpy(h.data() + 8, "WAVE", 4);
        h[20] = (unsigned char)format;
        h[22] = (unsigned char)channels;
        put32(h, 24, rate);
        put32(h, 28, rate * align);
        h[32] = (unsigned char)align;
        put32(h, 40, length);
        return h;
    }
    // Runs a real tool (argument vector) to make a fixture; false when absent.
    static bool run(const std::vector<std::string> &argv) {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char *> a;
            for (auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            freopen("/dev/null", "w", stderr);
            freopen("/dev/null", "w", stdout);
            execvp(a[0], a.data());
            // Reached only when execvp fails. _exit keeps the forked copy of the test program from
            // running its exit handlers, and the status 127 makes run return false.
            _exit(127);
        }
        int status;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string dir;
    std::vector<std::string> made;
};

TEST_F(AudioFiles, WavHeaders) {
    AudioInfo info;
    // The length field claims 529200 bytes although the file ends after the header, so the 3
    // seconds (529200 / 176400) must come from the header and not from the file size.
    std::string cd = write("cd.wav", wavHeader(1, 2, 44100, 4, 176400 * 3));
    readWAVHeader(info, cd.c_str());
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sampleRate, 44100);
    EXPECT_EQ(info.byteRate, 176400);
    EXPECT_TRUE(isBurnableWAV(info));
    EXPECT_EQ(playingSeconds(info, AudioKind::WAV), 3);

    std::string half = write("half.wav", wavHeader(1, 2, 22050, 4, 100));
    readWAVHeader(info, half.c_str());
    EXPECT_FALSE(isBurnableWAV(info));

    auto shortFile = wavHeader(1, 2, 44100, 4, 0);
    // Cuts off the last four bytes, which hold the data length.
    shortFile.resize(40);
    EXPECT_EQ(error(readWAVHeader, write("short.wav", shortFile)), "is not a WAV");
    EXPECT_EQ(error(readWAVHeader, write("float.wav", wavHeader(3, 2, 44100, 8, 0))),
              "has an invalid format");
    EXPECT_EQ(error(readWAVHeader, dir + "/missing.wav"), "Cannot open " + dir + "/missing.wav");
}

TEST_F(AudioFiles, Mp3FrameAfterJunk) {
    // The first 0xFF is a decoy: 0x10 after it lacks the set top bits of a frame sync, so the
    // search must go on to FF FB. That frame header means 128 kbit/s, or 16000 bytes a second.
    std::vector<unsigned char> bytes = {'I', 'D', 0xFF, 0x10, 0xFF, 0xFB, 0x90, 0x40};
    bytes.resize(16000 * 2 + 8, 0);
    AudioInfo info;
    readMP3Header(info, write("junk.mp3", bytes).c_str());
    EXPECT_EQ(info.sampleRate, 44100);
    EXPECT_EQ(info.byteRate, 16000);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(playingSeconds(info, AudioKind::MP3), 2);
    // The lone 0xFF is the last byte, so a possible sync has no second byte to confirm it.
    EXPECT_EQ(error(readMP3Header, write("none.mp3", {1, 2, 3, 0xFF})), "is not a MP3");
}

TEST_F(AudioFiles, OggLastPageGivesSamples) {
    std::vector<unsigned char> b;
    auto add = [&](std::initializer_list<unsigned char> l) { b.insert(b.end(), l); };
    add({'O', 'g', 'g', 'S', 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0});
    // The "vo" in front is a false start; the identification packet begins at the byte 1 before
    // "vorbis". After four version bytes come the channel count and the rate, 44 AC 00 00 for
    // 44100.
    add({'x', 'v', 'o', 1, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 2, 0x44, 0xAC, 0, 0});
    b.resize(20000, 0);
    // last page: end-of-stream flag, granule 441000 (10 s at 44100)
    add({'O', 'g', 'g', 'S', 0, 0x04, 0xA8, 0xBA, 0x06, 0, 0, 0, 0, 0});
    AudioInfo info;
    readOggHeader(info, write("ten.ogg", b).c_str());
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sampleRate, 44100);
    EXPECT_EQ(info.samples, 441000);
    EXPECT_EQ(playingSeconds(info, AudioKind::Ogg), 10);

    // The word alone is not enough: the packet type byte 1 is missing in front of it.
    EXPECT_EQ(error(readOggHeader, write("plain.ogg", {'v', 'o', 'r', 'b', 'i', 's'})),
              "no Vorbis identification header");
    EXPECT_EQ(error(readOggHeader,
                    write("v1.ogg", {1, 'v', 'o', 'r', 'b', 'i', 's', 1, 0, 0, 0, 2, 0, 0, 0, 0})),
              "unknown vorbis_version 1");
    // Ends after two of the four version bytes, so the header is found but cannot be read to its
    // end.
    EXPECT_EQ(error(readOggHeader, write("cut.ogg", {1, 'v', 'o', 'r', 'b', 'i', 's', 0, 0})),
              "Unexpected end of input stream");
}

// A granule position of -1 says that no packet ends on the page: it is no
// sample count, and must not make the playing time negative.
TEST_F(AudioFiles, OggPageWithoutAFinishedPacketKeepsTheLastCount) {
    std::vector<unsigned char> b;
    auto add = [&](std::initializer_list<unsigned char> l) { b.insert(b.end(), l); };
    add({'O', 'g', 'g', 'S', 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0});
    add({'x', 'v', 'o', 1, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 2, 0x44, 0xAC, 0, 0});
    b.resize(20000, 0);
    add({'O', 'g', 'g', 'S', 0, 0x04, 0xA8, 0xBA, 0x06, 0, 0, 0, 0, 0});
    // Eight 0xFF bytes are -1 as a signed 64-bit number. This page stands last, so a reader that
    // simply took the final page's value would lose the 441000 before it.
    add({'O', 'g', 'g', 'S', 0, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    AudioInfo info;
    readOggHeader(info, write("open.ogg", b).c_str());
    EXPECT_EQ(info.samples, 441000);
    EXPECT_EQ(playingSeconds(info, AudioKind::Ogg), 10);
}

// Files made by the real encoders read back with their true playing time.
TEST_F(AudioFiles, RealEncodersOutput) {
    std::string wav = dir + "/tone.wav", mp3 = dir + "/tone.mp3", ogg = dir + "/tone.ogg";
    // The tools create these files without going through write, so they are listed by hand, before
    // any tool runs, to be removed even if the test stops early.
    made.insert(made.end(), {wav, mp3, ogg});
    if (!run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "3", "sine", "440"}))
        GTEST_SKIP() << "sox not available";
    AudioInfo info;
    readWAVHeader(info, wav.c_str());
    EXPECT_TRUE(isBurnableWAV(info));
    EXPECT_EQ(playingSeconds(info, AudioKind::WAV), 3);
    // A constant 128 kbit/s gives the 16000 bytes a second expected below. Without lame or oggenc
    // only that encoder's checks are left out.
    if (run({"lame", "--quiet", "-b", "128", wav, mp3})) {
        AudioInfo m;
        readMP3Header(m, mp3.c_str());
        EXPECT_EQ(m.sampleRate, 44100);
        EXPECT_EQ(m.byteRate, 16000);
        EXPECT_EQ(playingSeconds(m, AudioKind::MP3), 3);
    }
    if (run({"oggenc", "-Q", "-o", ogg, wav})) {
        AudioInfo o;
        readOggHeader(o, ogg.c_str());
        EXPECT_EQ(o.sampleRate, 44100);
        EXPECT_EQ(playingSeconds(o, AudioKind::Ogg), 3);
    }
}

// The header of a track: canonical CD audio, its sizes up to the largest a
// WAV can say, and read back as burnable.
TEST_F(AudioFiles, WrittenHeaderIsCanonicalCDAudio) {
    // Each byte is widened before its shift, since a byte of 128 or more shifted by 24 would not
    // fit a signed int.
    auto le32 = [](const unsigned char *p) {
        return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    };
    // Covers an empty track, one stereo frame, two seconds, the largest signed 32-bit value and
    // the largest size allowed. The last does not fit a signed 32-bit integer, so info.length must
    // still come back positive.
    for (long long size : {0LL, 4LL, 352800LL, 0x7FFFFFFFLL, kMaxWAVDataBytes}) {
        SCOPED_TRACE(size);
        unsigned char h[kWAVHeaderSize];
        makeWAVHeader(h, size);
        std::vector<unsigned char> expected = wavHeader(1, 2, 44100, 4, (uint32_t)size);
        put32(expected, 4, (uint32_t)(size + 36));
        memcpy(expected.data() + 12, "fmt ", 4);
        put32(expected, 16, 16);
        expected[34] = 16;
        memcpy(expected.data() + 36, "data", 4);
        EXPECT_EQ(std::vector<unsigned char>(h, h + sizeof h), expected);
        EXPECT_EQ(le32(h + 4) - 36, (uint32_t)size);
        AudioInfo info;
        readWAVHeader(info, write("made.wav", expected).c_str());
        EXPECT_TRUE(isBurnableWAV(info));
        EXPECT_EQ(info.byteRate, 176400);
        EXPECT_EQ(info.length, size);
    }
    unsigned char largest[kWAVHeaderSize];
    makeWAVHeader(largest, kMaxWAVDataBytes);
    // The RIFF size counts 36 header bytes besides the data, so the limit is 4294967295 - 36 =
    // 4294967259; one byte more would wrap the field to 0.
    EXPECT_EQ(le32(largest + 4), 0xFFFFFFFFu);
}

}  // namespace
