// Tests of audio and image tracks in a session, with stand-in decoders: the
// header, pieces, tracks named only when finished, decoders that stop early
// or talk a lot, the WAV size limit, and what a failed put leaves.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "store/audio_converter.h"
#include "store/audio_header.h"
#include "store/tests/store_fixture.h"

namespace storetest {
namespace {

// Bytes that differ from one position to the next.
std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = (char)(x >> 16);
    }
    return s;
}

std::string header(long long dataBytes) {
    unsigned char h[kWAVHeaderSize];
    makeWAVHeader(h, dataBytes);
    return std::string((char *)h, sizeof h);
}

bool noChildLeft() {
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

class AudioTrackTest : public StoreFixture {
  protected:
    void SetUp() override {
        StoreFixture::SetUp();
        tools = dir + "/tools";
        mkdir(tools.c_str(), 0700);
        // Decoders that pass their input through: the PCM is what was sent.
        useTools(tool("pass", "exec cat\n"), tool("pass", "exec cat\n"));
    }
    void useTools(const std::string &sox, const std::string &decoder,
                  const std::string &extra = "") {
        connections.clear();
        store.reset();
        configure("maxMBytesPerSession 1\nsoxPath " + sox + "\nmpg123Path " + decoder +
                  "\nogg123Path " + decoder + "\n" + extra);
        makeStore();
    }
    std::string tool(const std::string &name, const std::string &body) {
        std::string path = tools + "/" + name;
        writeAll(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string track(int n, const char *suffix = "") {
        char buf[32];
        snprintf(buf, sizeof buf, "/track%03d", n);
        return spool + "/u-s" + buf + suffix;
    }
    std::string receiving() const { return spool + "/u-s/BSTserver.track"; }
    std::string tools;
};

// A track sent whole or in pieces of every size around the block of 4096
// bytes (whose first 44 are the header's) is header and data, and it has
// its name only once it is finished.
TEST_F(AudioTrackTest, PiecesMakeOneTrackNamedWhenFinished) {
    struct Case {
        size_t size;
        std::vector<size_t> pieces;
    } cases[] = {
        {0, {0}},
        {1, {1}},
        {4052, {4052}},
        {4053, {4053}},
        {8148, {8148}},
        {100000, {100000}},
        {100000, {1, 4051, 4096, 0, 91852}},
        {300000, {7, 299993}},
    };
    auto s = open("u", "s");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        s->newTrack("wav", true);
        int n = s->getCurrentTrackNo();
        std::string data = pattern(c.size, n);
        size_t at = 0;
        for (size_t piece : c.pieces) {
            Input in(data.substr(at, piece) + "NEXT");
            s->putTrackData(in.stream, (long long)piece);
            EXPECT_EQ(in.rest(), "NEXT");
            at += piece;
            EXPECT_FALSE(exists(track(n, ".wav")));
            EXPECT_TRUE(exists(receiving()));
        }
        // The next track finishes this one.
        s->newTrack("iso", false);
        EXPECT_FALSE(exists(receiving()));
        EXPECT_EQ(readAll(track(n, ".wav")), header((long long)c.size) + data);
    }
    EXPECT_TRUE(noChildLeft());
}

// The walk of a burn and the end of a session finish the track too.
TEST_F(AudioTrackTest, BurnWalkAndSessionEndFinishTheTrack) {
    {
        auto s = open("u", "s");
        s->newTrack("mp3", true);
        Input in("abcd");
        s->putTrackData(in.stream, 4);
        EXPECT_EQ(std::string(s->firstTrack()), track(1, ".wav"));
        EXPECT_EQ(readAll(track(1, ".wav")), header(4) + "abcd");
        s->newTrack("ogg", true);
        Input more("xyz");
        s->putTrackData(more.stream, 3);
    }
    EXPECT_EQ(readAll(track(2, ".wav")), header(3) + "xyz");
    EXPECT_FALSE(exists(receiving()));
    EXPECT_EQ(readAll(spool + "/u-s/BSTserver.info"), "sizeInKBytes=2\nfiles=0\ntracks=2\n");
    EXPECT_TRUE(noChildLeft());
}

// An image track in pieces follows the same rule; a track file a killed
// daemon left is gone when the session is opened again.
TEST_F(AudioTrackTest, ImageTracksAndLeftovers) {
    {
        auto s = open("u", "s");
        s->newTrack("iso", true);
        Input in("0123456789");
        s->putTrackData(in.stream, 4);
        s->putTrackData(in.stream, 6);
        EXPECT_FALSE(exists(track(1, ".iso")));
        EXPECT_EQ(readAll(receiving()), "0123456789");
    }
    EXPECT_EQ(readAll(track(1, ".iso")), "0123456789");
    writeAll(receiving(), "half a track");
    auto s = open("u", "s", false);
    EXPECT_FALSE(exists(receiving()));
    EXPECT_EQ(s->tracks, 1);
}

// Only a track this session started and still receives takes data: never
// a linked track (that would write into the exported file), a data track,
// a finished or a dropped one.
TEST_F(AudioTrackTest, DataGoesOnlyToATrackBeingReceived) {
    std::string exported = dir + "/exported.iso";
    writeAll(exported, "exported");
    auto s = open("u", "s");
    struct Case {
        const char *name;
        std::function<void(Session &)> before;
    } cases[] = {
        {"no track yet", [](Session &) {}},
        {"a linked track", [&](Session &t) { t.linkTrack(exported.c_str(), "iso"); }},
        {"a data track", [](Session &t) { t.mkdir("d", 0755, 0); }},
        {"a track walked by a burn",
         [](Session &t) {
             t.newTrack("iso", true);
             Input in("x");
             t.putTrackData(in.stream, 1);
             t.firstTrack();
         }},
        {"a dropped track",
         [](Session &t) {
             t.newTrack("wav", true);
             Input cut("short");
             testutil::thrownMessage([&] { t.putTrackData(cut.stream, 10); });
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.before(*s);
        int tracks = s->tracks;
        Input in("evilNEXT");
        EXPECT_EQ(thrownMessage([&] { s->putTrackData(in.stream, 4); }), "cannot store track");
        EXPECT_EQ(in.rest(), "NEXT");
        EXPECT_EQ(s->tracks, tracks);
    }
    EXPECT_EQ(readAll(exported), "exported");
}

// Every failing put drops its whole track: no file, no charge, no number
// taken, no decoder left, and the announced bytes consumed.
TEST_F(AudioTrackTest, AFailedPutDropsTheTrackAndStaysInStep) {
    std::string stopsEarly = tool("stops", "head -c 1000 >/dev/null\n");
    std::string pass = tool("pass", "exec cat\n");
    struct Case {
        const char *name;
        const char *kind;
        std::string sox, decoder;
        size_t send, announce;
        const char *error;
    } cases[] = {
        {"sox stops reading", "wav", stopsEarly, stopsEarly, 300000, 300000,
         "unexpected end of converter"},
        {"the decoder before sox stops reading", "mp3", pass, stopsEarly, 300000, 300000,
         "unexpected end of converter"},
        {"the client goes away", "ogg", pass, pass, 50000, 90000, "unexpected end of inStream"},
        // As sox is: SIGTERM only asks it to finish its input. More than
        // the pipes hold, so that it is sure to be past its trap.
        {"the client leaves a decoder deaf to SIGTERM", "wav",
         tool("deaf", "trap '' TERM\nexec cat\n"), pass, 300000, 400000,
         "unexpected end of inStream"},
        // Far more than the limit: what the pipes between the decoders
        // still hold when the input ends is not yet counted.
        {"more than the session may hold", "wav", pass, pass, 2500000, 2500000, "session to big"},
        {"an image track cut short", "iso", pass, pass, 50000, 90000, "unexpected end of inStream"},
        {"an image track too big", "iso", pass, pass, 1100000, 1100000, "session to big"},
    };
    alarm(60);  // a drop that hangs fails the test instead of the suite
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        useTools(c.sox, c.decoder);
        auto s = open("u", "s");
        s->newTrack("iso", true);
        Input first("kept");
        s->putTrackData(first.stream, 4);
        s->newTrack(c.kind, true);
        bool cut = c.send < c.announce;
        Input in(pattern(c.send) + (cut ? "" : "NEXT"));
        EXPECT_EQ(thrownMessage([&] { s->putTrackData(in.stream, (long long)c.announce); }),
                  c.error);
        EXPECT_EQ(in.rest(), cut ? "" : "NEXT");
        EXPECT_FALSE(exists(receiving()));
        EXPECT_EQ(s->tracks, 1);
        EXPECT_EQ(s->sizeInKBytes, 1);
        EXPECT_EQ(store->sizeInKBytes(), 1);
        EXPECT_EQ(s->getAudioConverter(), nullptr);
        EXPECT_TRUE(noChildLeft());
        // The number is free again: a later track leaves no gap for a burn.
        s->newTrack("iso", true);
        Input next("next");
        s->putTrackData(next.stream, 4);
        std::vector<std::string> walked;
        for (const char *t = s->firstTrack(); t; t = s->nextTrack()) walked.push_back(t);
        EXPECT_EQ(walked, (std::vector<std::string>{track(1, ".iso"), track(2, ".iso")}));
        s.reset();
        removeAll(spool + "/u-s");
    }
    alarm(0);
}

// Past what a WAV header can say the track fails instead of writing a
// wrapped size, whether the decoder gives the excess while the data comes
// or only when the track ends; up to it the track is whole.
TEST_F(AudioTrackTest, TheWAVSizeLimit) {
    const std::string tooLong = "audio track beyond the 4 GiB limit of a WAV file";
    auto s = open("u", "s");
    s->newTrack("wav", true);
    s->getAudioConverter()->dataLimit = 8192;
    Input fits(pattern(8192));
    s->putTrackData(fits.stream, 8192);
    s->newTrack("wav", true);
    EXPECT_EQ(readAll(track(1, ".wav")), header(8192) + pattern(8192));

    // More than the pipes hold: the excess shows while the data comes.
    s->getAudioConverter()->dataLimit = 8192;
    Input over(pattern(600000) + "NEXT");
    EXPECT_EQ(thrownMessage([&] { s->putTrackData(over.stream, 600000); }), tooLong);
    EXPECT_EQ(over.rest(), "NEXT");
    EXPECT_FALSE(exists(receiving()));
    EXPECT_EQ(s->tracks, 1);

    // One byte too many shows only at the end: the next track reports it.
    s->newTrack("wav", true);
    s->getAudioConverter()->dataLimit = 8192;
    Input last(pattern(8193));
    s->putTrackData(last.stream, 8193);
    EXPECT_EQ(thrownMessage([&] { s->newTrack("iso", false); }), tooLong);
    EXPECT_FALSE(exists(track(2, ".wav")));
    EXPECT_FALSE(exists(receiving()));
    EXPECT_EQ(s->tracks, 1);
    EXPECT_EQ(store->sizeInKBytes(), 9);
    EXPECT_TRUE(noChildLeft());
}

// What a decoder writes on standard error is read as it comes: a
// talkative one must not stop the conversion once its pipe is full.
TEST_F(AudioTrackTest, ADecoderThatTalksALotStillConverts) {
    useTools(tool("talks", "yes 'sox WARN rate: clipped' | head -c 2000000 >&2\nexec cat\n"),
             tool("talks", ""));
    alarm(60);  // a conversion that hangs fails the test instead of the suite
    auto s = open("u", "s");
    s->newTrack("wav", true);
    std::string data = pattern(500000);
    Input in(data);
    s->putTrackData(in.stream, (long long)data.size());
    s->firstTrack();
    alarm(0);
    EXPECT_EQ(readAll(track(1, ".wav")), header((long long)data.size()) + data);
}

// A WAV in CD format is linked as it is, without a decoder; any other
// goes through one.
TEST_F(AudioTrackTest, LinkedWAVsAreConvertedOnlyWhenNeeded) {
    std::string ran = dir + "/decoder.ran";
    useTools(tool("marks", "touch '" + ran + "'\nexec cat\n"), tool("marks", ""));
    std::string cd = dir + "/cd.wav", other = dir + "/other.wav";
    writeAll(cd, header(4) + "abcd");
    std::string half = header(4);
    half[24] = (char)0x22;  // 22050 samples per second
    half[25] = (char)0x56;
    writeAll(other, half + "wxyz");
    auto s = open("u", "s");
    s->linkTrack(cd.c_str(), "wav");
    EXPECT_FALSE(exists(ran));
    char target[4096] = {};
    ASSERT_GT(readlink(track(1, ".wav").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), cd);
    s->linkTrack(other.c_str(), "WAV");
    s->firstTrack();
    EXPECT_TRUE(exists(ran));
    EXPECT_EQ(readAll(track(2, ".wav")), header(48) + half + "wxyz");
    EXPECT_EQ(thrownMessage([&] { s->linkTrack((dir + "/none.mp3").c_str(), "mp3"); }),
              "Cannot open track " + dir + "/none.mp3 on the server");
    EXPECT_EQ(s->tracks, 2);
}

}  // namespace
}  // namespace storetest
