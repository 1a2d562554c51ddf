// Reading requests and writing responses, from bytes and on socket pairs.
#include "web/http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/tests/test_log.h"
#include "base/tests/test_util.h"

namespace {

// The copy goes through c_str(), so the result ends at the first NUL byte.
std::string str(const String &s) {
    return String(s).c_str();
}

// The request bytes as a file descriptor: the parser reads them exactly as
// from a connection whose peer has sent everything and closed.
class Input {
  public:
    // A tmpfile() has no name to clean up; it disappears when the destructor closes it.
    Input() : f(tmpfile()) {}
    ~Input() { fclose(f); }
    // Replaces the file's content and returns its descriptor, set to the first byte. The
    // descriptor still belongs to Input: a caller must not close it, and a second load() changes
    // what an earlier reader of it would see.
    int load(const std::string &bytes) {
        int fd = fileno(f);
        // Without the truncation, an input shorter than the one before it would be followed by
        // that one's tail.
        EXPECT_EQ(ftruncate(fd, 0), 0);
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
        // pwrite() leaves the file offset alone, so it still stands where the last parser stopped
        // reading. It has to go back to 0 by hand.
        lseek(fd, 0, SEEK_SET);
        return fd;
    }

  private:
    FILE *f;
};

// The outcome of one parse: either the request is set and the error is empty, or the request is
// null and the error holds the message thrown.
struct Parsed {
    std::string error;
    std::unique_ptr<HTTPRequest> request;
};

// Parses one head from bytes. The input stream is local and gone when this returns, so callers may
// look at the parsed fields of the request but must not read on from the connection. For that, a
// test builds its own stream.
Parsed parse(const std::string &bytes) {
    // One temporary file serves all calls, including the thousands of random inputs.
    static Input input;
    BufferedInputStream in(input.load(bytes), 4096);
    Parsed p;
    try {
        p.request = std::make_unique<HTTPRequest>(in);
    } catch (Exception *e) {
        // Exceptions are thrown as pointers here and the catcher owns them; the unique_ptr deletes
        // it once the message has been copied.
        std::unique_ptr<Exception> owned(e);
        p.error = e->message.c_str();
    }
    return p;
}

// Writes a list as comparable text: two characters of language, two of country, then the quality
// in percent, with a comma between entries. A missing country shows as two blanks, so "fr;q=0.8"
// becomes "fr  80". The explicit length 2 means the fields need no terminating NUL.
std::string entries(const AcceptLanguageList &l) {
    std::string out;
    for (int i = 0; i < l.size(); i++) {
        if (!out.empty()) out += ",";
        out += std::string(l[i].language, 2) + std::string(l[i].country, 2) +
               std::to_string(l[i].quality);
    }
    return out;
}

using Pair = testutil::SocketPair;

// ---------------------------------------------------------------- tokenizer

TEST(HTTPTokenizer, Tokens) {
    // The cases fix the rules: colon and comma are tokens even without blanks around them; a lone
    // CR, a CR LF pair and a lone LF each count as one line end; control bytes below the blank
    // separate words, while 0x7f and bytes from 0x80 up belong to them. A word is cut at 1024
    // characters and the rest starts a new one, so 1030 characters give words of 1024 and 6.
    struct Case {
        std::string in, tokens;
    } cases[] = {
        {"Host: a:80\r\n", "W(Host) W(:) W(a) W(:) W(80) EOL END"},
        {"a,b ,c", "W(a) W(,) W(b) W(,) W(c) END"},
        {"\r\r\n\n", "EOL EOL EOL END"},
        {std::string("\0\x1f\t x\x7f", 6), "W(x\x7f) END"},
        {"\x80\xff:", "W(\x80\xff) W(:) END"},
        {std::string(1030, 'q'), "W(" + std::string(1024, 'q') + ") W(qqqqqq) END"},
        {"", "END"},
    };
    Input input;
    for (auto &c : cases) {
        BufferedInputStream in(input.load(c.in), 4096);
        HTTPTokenizer t(in);
        std::string got;
        for (;;) {
            // The word is fetched straight after next() reports it, before another call can
            // replace it. Only the end of input leaves the loop.
            auto k = t.next();
            if (!got.empty()) got += " ";
            if (k == HTTPTokenizer::WORD) got += std::string("W(") + t.word() + ")";
            if (k == HTTPTokenizer::END_OF_LINE) got += "EOL";
            if (k == HTTPTokenizer::END_OF_INPUT) {
                got += "END";
                break;
            }
        }
        EXPECT_EQ(got, c.tokens) << c.in.substr(0, 40);
    }
}

// Of 1005 words the first 1001, w0 to w1000, are kept, joined by single blanks whatever stood
// between them. The last four are dropped but still read, which is why the token after the value
// is "next" and not "w1001".
TEST(HTTPTokenizer, ValueKeepsAThousandAndOneWords) {
    std::string line, expected;
    for (int i = 0; i < 1005; i++) {
        line += " w" + std::to_string(i) + " ";
        if (i < 1001) expected += (i ? " w" : "w") + std::to_string(i);
    }
    Input input;
    BufferedInputStream in(input.load(line + "\r\nnext"), 4096);
    HTTPTokenizer t(in);
    std::string value;
    int seen = 0;
    // The callback runs for the words that are kept, so it counts 1001 calls, not 1005.
    EXPECT_EQ(t.readValue(value, HTTPRequest::kMaxHeaderWords, [&](const char *) { seen++; }),
              HTTPTokenizer::END_OF_LINE);
    EXPECT_EQ(value, expected);
    EXPECT_EQ(seen, 1001);
    ASSERT_EQ(t.next(), HTTPTokenizer::WORD);
    EXPECT_STREQ(t.word(), "next");
}

// ---------------------------------------------------------------- request

TEST(HTTPRequest, RequestTable) {
    // An error case leaves the other columns empty, as there is no request to compare. The host is
    // the first word of its value, without the port, and a later Host line replaces an earlier one
    // even when it is empty. The long URI has 5001 characters: its first 1024 pass as the URI, the
    // next 1024 as the protocol, and the third piece stands where the line should end, hence "EOL
    // expected". Input that stops before the empty line fails as a header without its colon.
    struct Case {
        std::string in, error, method, uri, protocol, host;
    } cases[] = {
        {"get / HTTP/1.0\r\n\r\n", "", "get", "/", "HTTP/1.0", ""},
        {"HEAD /x?y=1 HTTP/1.1\n\n", "", "HEAD", "/x?y=1", "HTTP/1.1", ""},
        {"GET / HTTP/1.0\r\nHost: example.org:8080\r\n\r\n", "", "GET", "/", "HTTP/1.0",
         "example.org"},
        {"GET / HTTP/1.0\r\nhost:   a.b   \r\nX-Other: q r s\r\n\r\n", "", "GET", "/", "HTTP/1.0",
         "a.b"},
        {"GET / HTTP/1.0\r\nHost: first\r\nHost:\r\n\r\n", "", "GET", "/", "HTTP/1.0", ""},
        {"\x01\x02GET\t/  HTTP/1.0\r\n\r\nignored", "", "GET", "/", "HTTP/1.0", ""},
        {"", "method expected", "", "", "", ""},
        {"\r\nGET / HTTP/1.0\r\n\r\n", "method expected", "", "", "", ""},
        {"GET", "URI expected", "", "", "", ""},
        {"GET /\r\n\r\n", "protocol expected", "", "", "", ""},
        {"GET / HTTP/1.0", "EOL expected", "", "", "", ""},
        {"GET / HTTP/1.0 x\r\n\r\n", "EOL expected", "", "", "", ""},
        {"GET / HTTP/1.0\r\nHost example\r\n\r\n", ": expected", "", "", "", ""},
        {"GET / HTTP/1.0\r\nHost\r\n\r\n", ": expected", "", "", "", ""},
        {"GET / HTTP/1.0\r\nHost: a\r\n", ": expected", "", "", "", ""},
        {"GET / HTTP/1.0\r\nHost: a", ": expected", "", "", "", ""},
        {"GET /" + std::string(5000, 'u') + " HTTP/1.0\r\n\r\n", "EOL expected", "", "", "", ""},
    };
    for (auto &c : cases) {
        auto p = parse(c.in);
        SCOPED_TRACE(c.in.substr(0, 60));
        EXPECT_EQ(p.error, c.error);
        if (!p.request) continue;
        EXPECT_EQ(str(p.request->method), c.method);
        EXPECT_EQ(str(p.request->uri), c.uri);
        EXPECT_EQ(str(p.request->protocol), c.protocol);
        EXPECT_EQ(str(p.request->host), c.host);
        // No case sends Accept-Language, so both stay empty.
        EXPECT_EQ(str(p.request->language), "");
        EXPECT_EQ(str(p.request->country), "");
    }
}

// Whoever takes the connection over must find everything after the method.
TEST(HTTPRequest, OtherMethodsStopAfterTheMethodWord) {
    for (const char *line : {"BSTP rest of line\n", "bstp\r\n", "PUT / HTTP/1.0\r\n"}) {
        Pair p;
        p.send(line);
        // The peer stays connected: reading any further would block here.
        BufferedInputStream in(p.fd[0], 4096);
        HTTPRequest r(in);
        // The method is what precedes the first blank or line end, in the case it was sent in:
        // "bstp" stays lower case.
        std::string word(line, strcspn(line, " \r\n"));
        EXPECT_EQ(str(r.method), word);
        EXPECT_FALSE(r.isGetOrHead());
        EXPECT_EQ(str(r.uri), "");
        // Even the delimiter must still be unread: the blank after "BSTP", the CR after "bstp".
        EXPECT_EQ(in.read(), (unsigned char)line[word.size()]) << line;
    }
}

// The status port answers every method, and needs the Host of each.
TEST(HTTPRequest, AnyMethodReadsTheWholeHead) {
    Input input;
    BufferedInputStream in(input.load("DELETE /x HTTP/1.0\r\nHost: box:1\r\n\r\nrest"), 4096);
    // With true as the third argument a method other than GET or HEAD is parsed to the empty line,
    // where the default stops after its first word.
    HTTPRequest r(in, HTTPRequest::kReadTimeoutMs, true);
    EXPECT_EQ(str(r.method), "DELETE");
    EXPECT_EQ(str(r.uri), "/x");
    EXPECT_EQ(str(r.host), "box");
    // The head ends exactly at the empty line; the first byte of what follows is left for the next
    // reader.
    EXPECT_EQ(in.read(), 'r');
}

TEST(HTTPRequest, PeerGoneInTheMiddleOfALine) {
    Pair p;
    p.send("GET /index.html HTTP/1.0\r\nAccept-Lang");
    // Bytes already sent can still be read after the close, so the parser gets the word
    // "Accept-Lang" and then the end of input in place of the colon.
    p.closeEnd(1);
    BufferedInputStream in(p.fd[0], 4096);
    try {
        HTTPRequest r(in);
        FAIL() << "an incomplete head was accepted";
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        EXPECT_STREQ(e->message.c_str(), ": expected");
    }
}

// A peer that does not finish its request head in time, however it dawdles,
// gives up the connection; reading past the head has no deadline.
TEST(HTTPRequest, HeadMustArriveInTime) {
    // The last case keeps data coming: 200 bytes at 50 ms apiece last about 10 s, far beyond the
    // 300 ms limit, so the deadline has to run out while bytes still arrive.
    struct Case {
        const char *name;
        std::string sent;
        // Further bytes, one every 50 ms, for as long as the reader waits.
        std::string trickle;
    } cases[] = {
        {"nothing", "", ""},
        {"part of the request line", "GET / HTT", ""},
        {"no empty line", "GET / HTTP/1.0\r\nHost: x\r\n", ""},
        {"a byte at a time", "GET / HTTP/1.0\r\n", std::string(200, 'X')},
    };
    const int timeoutMs = 300;
    for (auto &c : cases) {
        Pair p;
        p.send(c.sent);
        // Shared by both threads, hence atomic. The peer looks at it once per round and so stops
        // about 50 ms after it is cleared.
        std::atomic<bool> reading{true};
        std::thread peer([&] {
            size_t at = 0;
            auto started = std::chrono::steady_clock::now();
            while (reading.load()) {
                // A case without a trickle never writes here; its peer merely keeps the connection
                // open.
                if (at < c.trickle.size()) {
                    if (::write(p.fd[1], &c.trickle[at++], 1) != 1) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // Never waits for ever: an end of input unblocks a reader
                // that has no deadline.
                if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) {
                    shutdown(p.fd[1], SHUT_WR);
                }
            }
        });
        BufferedInputStream in(p.fd[0], 4096);
        auto started = std::chrono::steady_clock::now();
        // The exception has to be caught inside this call: leaving the scope with the peer thread
        // not yet joined would terminate the process.
        std::string error = testutil::thrownMessage([&] { HTTPRequest r(in, timeoutMs); });
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
        // Must come before join(), which would otherwise wait for a loop that has no other regular
        // end. The thread uses the pair and the case by reference, so it is joined before they go
        // out of scope.
        reading = false;
        peer.join();
        EXPECT_EQ(error, "HTTPRequest: no complete request within 300 ms") << c.name;
        // The lower bound shows that the reader used its whole time and did not give up at the
        // first pause.
        EXPECT_GE(took, timeoutMs) << c.name;
        // Far below the 30 s after which the peer ends its input, however
        // loaded the machine.
        EXPECT_LT(took, 15000) << c.name;
    }

    // Once the head is in, the connection is read at its own pace.
    Pair p;
    p.send("BSTP\n");
    BufferedInputStream in(p.fd[0], 4096);
    HTTPRequest r(in, timeoutMs);
    EXPECT_EQ(str(r.method), "BSTP");
    EXPECT_EQ(in.read(), '\n');
    // 400 ms of silence outlast the 300 ms deadline. Had it stayed in force after the head, the
    // next read would fail instead of returning the late byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs + 100));
    p.send("x");
    EXPECT_EQ(in.read(), 'x');
    EXPECT_FALSE(in.timedOut());
}

// Host comes last, so finding it proves that all 10000 headers before it were read and none ended
// the parse early.
TEST(HTTPRequest, TenThousandHeaders) {
    std::string in = "GET / HTTP/1.0\r\n";
    for (int i = 0; i < 10000; i++) in += "X-" + std::to_string(i) + ": v\r\n";
    in += "Host: last\r\n\r\n";
    auto p = parse(in);
    ASSERT_TRUE(p.request) << p.error;
    EXPECT_EQ(str(p.request->host), "last");
}

TEST(HTTPRequest, AcceptLanguageAndTrace) {
    // Set up before the parse, since the messages looked for below are written during it.
    CapturedLog log(1, "HTTPRequest AcceptLanguage");
    {
        auto p = parse(
            "GET / HTTP/1.0\r\nAccept-Language: de-de,en;q=0.5,fr;q=0.8\r\nHost: h:1\r\n\r\n");
        ASSERT_TRUE(p.request) << p.error;
        // Entries are ordered by quality, not by place in the header: fr with 80 moves ahead of en
        // with 50.
        EXPECT_EQ(entries(p.request->acceptLanguages), "deDE100,fr  80,en  50");
        // The copy must carry the list with it; making it also produces the "operator=" message
        // expected below.
        HTTPRequest copy(*p.request);
        EXPECT_EQ(entries(copy.acceptLanguages), "deDE100,fr  80,en  50");
    }
    std::vector<std::string> want = {
        "deDE 100",         "en   50",
        "fr   80",          "- <Accept-Language> <de-de , en;q=0.5 , fr;q=0.8>",
        "- <Host> <h : 1>", "operator=",
        "~() count = 3",
    };
    // Read only after the block above has ended, because the "~() count = 3" message comes from
    // destroying a list of three entries.
    auto msgs = log.messages();
    // Each message has to be present; their order and any others in the log are not checked.
    for (auto &w : want) {
        EXPECT_NE(std::find(msgs.begin(), msgs.end(), w), msgs.end()) << w << "\n" << log.text();
    }
}

// An empty entry means the tag was refused and the list stayed empty. A malformed country can
// refuse the whole tag ("de-1x") or just be left out ("en-g"). Quality is cut to whole percent,
// not rounded: 0.855 gives 85. A quality of 0 is kept as an entry, and a blank before the q leaves
// the default of 100.
TEST(AcceptLanguageList, Tags) {
    struct Case {
        const char *tag, *entry;
    } cases[] = {
        {"x", ""},
        {"1a", ""},
        {"\xc3\xa9n", ""},
        {"en-gb-oed", "enGB100"},
        {"EN", "en  100"},
        {"de_at", "deAT100"},
        {"de-1x", ""},
        {"en-g", "en  100"},
        {"en-us;q=0.3", "enUS30"},
        {"fr;q=0.85", "fr  85"},
        {"fr;q=0.05", "fr  5"},
        {"fr;q=0", "fr  0"},
        {"fr;q=1", "fr  100"},
        {"fr;q=1.0", "fr  100"},
        {"fr;q=0.855", "fr  85"},
        {"fr;q=00.5", "fr  50"},
        {"fr;q=.7", "fr  70"},
        {"fr; q=0.5", "fr  100"},
    };
    for (auto &c : cases) {
        // A fresh list per tag, so that a refused tag cannot be hidden by an earlier entry.
        AcceptLanguageList l;
        l.add(c.tag);
        EXPECT_EQ(entries(l), c.entry) << c.tag;
    }
}

TEST(AcceptLanguageList, OrderAndCapacity) {
    AcceptLanguageList l;
    for (const char *t : {"aa;q=0.5", "bb", "cc;q=0.5", "dd;q=0.9", "ee"}) l.add(t);
    std::string order;
    for (int i = 0; i < l.size(); i++) order += std::string(l[i].language, 2) + " ";
    // Equal qualities keep the order they were added in: bb and ee at 100, dd at 90, then aa and
    // cc at 50.
    EXPECT_EQ(order, "bb ee dd aa cc ");
    for (int i = 0; i < 30; i++) l.add("zz;q=0.1");
    EXPECT_EQ(l.size(), AcceptLanguageList::kMaxEntries);
    // A full list does not grow even for an entry of quality 100, and its first entry stays in
    // front.
    l.add("yy");
    EXPECT_EQ(l.size(), AcceptLanguageList::kMaxEntries);
    EXPECT_EQ(std::string(l[0].language, 2), "bb");
}

// Arbitrary bytes from the network: every input ends in a request or in one
// of the five messages, inside the buffers (the sanitizers watch).
TEST(HTTPRequest, RandomInputEndsCleanly) {
    const std::set<std::string> messages = {"method expected", "URI expected", "protocol expected",
                                            "EOL expected", ": expected"};
    const std::vector<std::string> pieces = {
        "GET",        "HEAD",  "get",   " / ",      "HTTP/1.0", "\r\n",   "\n",
        "\r",         ":",     ",",     " ",        "\t",       "Host: ", "Accept-Language: ",
        "de-DE;q=0.", "en_gb", ";q=1.", "\xff\xfe", "BSTP"};
    // The fixed seed makes each run of the same build produce the same inputs, so a failure can be
    // repeated.
    std::mt19937 rng(20240611);
    int parsed = 0;
    for (int iter = 0; iter < 3000; iter++) {
        std::string in;
        // About half the inputs start with a valid request line; pure noise would rarely get as
        // far as the headers.
        if (rng() % 2) in = rng() % 2 ? "GET / HTTP/1.0\r\n" : "HEAD /a HTTP/1.1\n";
        int parts = (int)(rng() % 60);
        for (int i = 0; i < parts; i++) {
            // On average one part in six is raw bytes, NUL included, one is a long run of a single
            // character, and the other four are pieces of real syntax. The runs are 900 to 3299
            // long, so they fall on both sides of the 1024 character word limit.
            switch (rng() % 6) {
                case 0: {
                    int n = (int)(rng() % 48);
                    for (int k = 0; k < n; k++) in += (char)(rng() % 256);
                    break;
                }
                case 1:
                    in += std::string(900 + rng() % 2400, (char)('!' + rng() % 90));
                    break;
                default:
                    in += pieces[rng() % pieces.size()];
                    break;
            }
        }
        auto p = parse(in);
        if (!p.request) {
            EXPECT_TRUE(messages.count(p.error)) << p.error;
            continue;
        }
        parsed++;
        EXPECT_LE(p.request->uri.length(), HTTPTokenizer::kMaxWord);
        EXPECT_LE(p.request->protocol.length(), HTTPTokenizer::kMaxWord);
        EXPECT_LE(p.request->host.length(), HTTPTokenizer::kMaxWord);
        const auto &l = p.request->acceptLanguages;
        // Stops the test here if the count is too large, before the loop indexes that far.
        ASSERT_LE(l.size(), AcceptLanguageList::kMaxEntries);
        for (int i = 0; i < l.size(); i++) {
            EXPECT_TRUE(l[i].quality >= 0 && l[i].quality <= 100);
            if (i > 0) {
                EXPECT_GE(l[i - 1].quality, l[i].quality);
            }
        }
    }
    // The generator must reach the parsed side too, or half the parser went
    // untested.
    EXPECT_GT(parsed, 50);
}

// ---------------------------------------------------------------- response

TEST(HTTPResponse, StatusTexts) {
    // A code without a text of its own, such as 302, keeps its number but gets the text "Not
    // Implemented".
    struct Case {
        int code;
        const char *text;
    } cases[] = {{200, "OK"},
                 {301, "Moved Permanently"},
                 {404, "Not Found"},
                 {501, "Not Implemented"},
                 {302, "Not Implemented"}};
    HTTPResponse r;
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(str(r.statusText), "OK");
    EXPECT_EQ(r.bytesSent, 0);
    for (auto &c : cases) {
        r.setStatus(c.code);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(str(r.statusText), c.text);
    }
}

TEST(HTTPResponse, ContentTypes) {
    // The type depends on the suffix with its dot and in lower case: both "PAGE.HTML" and a bare
    // "html" fall back to application/octet-stream.
    struct Case {
        const char *path, *type;
    } cases[] = {{"a/index.html", "text/html"},
                 {"favicon.ico", "image/x-icon"},
                 {"emberdesk.jar", "application/x-jar"},
                 {"start.jnlp", "application/x-java-jnlp-file"},
                 {"x.png", "image/png"},
                 {"x.gif", "image/gif"},
                 {"Main.java", "text/plain"},
                 {"README.txt", "text/plain"},
                 {"PAGE.HTML", "application/octet-stream"},
                 {"image.iso", "application/octet-stream"},
                 {"html", "application/octet-stream"}};
    for (auto &c : cases) EXPECT_STREQ(HTTPResponse::contentTypeFor(String(c.path)), c.type);
}

TEST(HTTPResponse, ErrorPagesOnTheWire) {
    auto page = [](const std::string &title, const std::string &heading) {
        return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
               "<title>" +
               title + "</title>\n</head>\n<body>\n<main>\n<h1>" + heading +
               "</h1>\n<p><a href=\"/\">Status of the burning station</a></p>\n</main>\n"
               "</body>\n</html>\n";
    };
    const std::string page301 = page("Moved Permanently", "Error 301: Moved Permanently");
    const std::string page404 = page("Not Found", "Error 404: Not Found");
    EXPECT_EQ(str(HTTPResponse::notFound().errorPage()), page404);

    // Content-Length is taken from the expected page, so head and body are checked against each
    // other. An empty wire text means that only the status line is compared.
    struct Case {
        HTTPResponse r;
        std::string wire;
    } cases[] = {
        {HTTPResponse::notFound(),
         "HTTP/1.0 404 Not Found\r\nServer: BSTserver/2.5.1b\r\n"
         "Connection: close\r\nContent-Length: " +
             std::to_string(page404.size()) + "\r\nContent-Type: text/html\r\n\r\n" + page404},
        {HTTPResponse::movedPermanently(String("http://h:12411")),
         "HTTP/1.0 301 Moved Permanently\r\nLocation: http://h:12411\r\n"
         "Server: BSTserver/2.5.1b\r\nConnection: close\r\nContent-Length: " +
             std::to_string(page301.size()) + "\r\nContent-Type: text/html\r\n\r\n" + page301},
        {HTTPResponse::notImplemented(), ""},
    };
    for (auto &c : cases) {
        Pair p;
        {
            // The writer lives in a block of its own so that it is gone before its descriptor is
            // closed. The close then gives the receiving end its end of input.
            PrintWriter out(p.fd[0]);
            c.r.send(out);
        }
        p.closeEnd(0);
        std::string got = p.receiveAll();
        if (c.wire.empty()) {
            // 30 characters are exactly the status line with its CR LF.
            EXPECT_EQ(got.substr(0, 30), "HTTP/1.0 501 Not Implemented\r\n");
        } else {
            EXPECT_EQ(got, c.wire);
        }
        // Only the body counts as sent; the head is left out.
        EXPECT_EQ(c.r.bytesSent, (long long)str(c.r.body).size());
    }
}

// A page goes out as one write, head and body together: each write is a
// packet of its own on a packet socket.
TEST(HTTPResponse, APageLeavesInOneWrite) {
    int fd[2];
    // This socket type keeps message boundaries: one recv() returns what one write sent, which
    // makes the number of writes visible.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd), 0);
    HTTPResponse r;
    const std::string body(5000, 'p');
    r.setBody(String(body.c_str()), "text/html");
    {
        PrintWriter out(fd[0]);
        r.send(out);
    }
    // Larger than head and body together, since recv() discards whatever part of a packet does not
    // fit.
    std::vector<char> packet(65536);
    // The send is already complete, so a missing packet should fail the test at once instead of
    // blocking it.
    ssize_t n = recv(fd[1], packet.data(), packet.size(), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    std::string first(packet.data(), (size_t)n);
    EXPECT_EQ(first.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(first.substr(first.size() - body.size()), body);
    // An error here means no second packet. fd[0] must still be open at this point: once closed,
    // recv() would return 0 for the end of input.
    EXPECT_LT(recv(fd[1], packet.data(), packet.size(), MSG_DONTWAIT), 0);
    EXPECT_EQ(r.bytesSent, (long long)body.size());
    close(fd[0]);
    close(fd[1]);
}

// Gives each test a directory of its own. rmdir() removes only an empty one, so files must be
// created through make(), which records them for deletion.
class HTTPResponseFile : public ::testing::Test {
  protected:
    void SetUp() override { dir = testutil::makeTempDir("bsthttp"); }
    void TearDown() override {
        for (auto &f : files) unlink(f.c_str());
        rmdir(dir.c_str());
    }
    std::string make(const std::string &name, const std::string &content) {
        std::string path = dir + "/" + name;
        // The temporary stream closes at the end of this statement, so the content is in the file
        // before the path is handed out.
        std::ofstream(path, std::ios::binary) << content;
        files.push_back(path);
        return path;
    }
    std::string dir;
    std::vector<std::string> files;
};

TEST_F(HTTPResponseFile, HeadersCarryTheFullLengthAndSendAddsTheFile) {
    std::string content(10000, 'c');
    // A byte outside ASCII, to show that the content passes through unchanged.
    content[0] = '\xff';
    std::string path = make("client.jar", content);
    HTTPResponse r;
    r.setFile(path.c_str());
    const std::string head =
        "HTTP/1.0 200 OK\r\nServer: BSTserver/2.5.1b\r\nConnection: close\r\n"
        "Content-Length: 10000\r\nContent-Type: application/x-jar\r\n\r\n";
    {
        Pair p;
        {
            PrintWriter out(p.fd[0]);
            // Sends the head alone, but with the length of the whole file.
            r.sendHeaders(out);
        }
        p.closeEnd(0);
        EXPECT_EQ(p.receiveAll(), head);
    }
    {
        // A copy shares the file; both going away must close it once.
        HTTPResponse copy = r;
        Pair p;
        {
            PrintWriter out(p.fd[0]);
            // Nothing reads until the send is over, so these 10000 bytes have to fit into the
            // socket's buffer.
            copy.send(out);
        }
        p.closeEnd(0);
        // The full content arrives, so the earlier sendHeaders() used up none of the file that
        // both responses share.
        EXPECT_EQ(p.receiveAll(), head + content);
        EXPECT_EQ(copy.bytesSent, 10000);
    }
}

TEST_F(HTTPResponseFile, FilesThatCannotBeSent) {
    // The directory itself is the subtler case: open() for reading succeeds on a directory, so a
    // successful open alone does not make a path sendable.
    for (std::string path : {dir + "/missing.html", dir}) {
        HTTPResponse r;
        try {
            r.setFile(path.c_str());
            ADD_FAILURE() << path;
        } catch (Exception *e) {
            std::unique_ptr<Exception> owned(e);
            EXPECT_EQ(std::string(e->message.c_str()), "Cannot open " + path);
        }
        // A refused file must not leave a length behind in the response.
        EXPECT_EQ(str(r.lengthHeader), "");
    }
}

// Returns the number after a label in this process's status file, in kB for the memory fields, or
// -1 when no line starts with the label. atol() skips the blanks before the number and stops at
// the unit.
long statusKb(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field));
    }
    return -1;
}

TEST_F(HTTPResponseFile, HundredMegabytesAreStreamedNotHeld) {
    const long long size = 100LL << 20;
    std::string path = make("big.iso", "");
    // Extending an empty file leaves a hole that reads as zeros, so 100 MB cost neither disk space
    // nor time to write.
    ASSERT_EQ(truncate(path.c_str(), size), 0);

    Pair p;
    // Written by the reader thread alone and looked at only after join(), so it needs no atomic.
    long long received = 0;
    // The file is far larger than a socket buffer: without a thread draining the other end, send()
    // would block for ever.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(p.fd[1], buf, sizeof buf)) > 0) received += n;
    });
    // The peak resident size, which does not drop when memory is freed, so even a buffer already
    // released by the second reading would show.
    long before = statusKb("VmHWM:");
    HTTPResponse r;
    r.setFile(path.c_str());
    {
        PrintWriter out(p.fd[0]);
        r.send(out);
    }
    // Must come before join(): the reader's loop ends only when read() reports the end of input.
    p.closeEnd(0);
    reader.join();
    long after = statusKb("VmHWM:");
    EXPECT_EQ(r.bytesSent, size);
    const std::string head =
        "HTTP/1.0 200 OK\r\nServer: BSTserver/2.5.1b\r\nConnection: close\r\n"
        "Content-Length: 104857600\r\nContent-Type: application/octet-stream\r\n\r\n";
    EXPECT_EQ(received, (long long)head.size() + size);
    // Guards the comparison below against a -1 from a missing field.
    ASSERT_GT(before, 0);
    // 16 MB of growth is allowed, where holding the whole file would take about 100 MB.
    EXPECT_LT(after - before, 16 * 1024) << "peak memory grew by " << after - before << " kB";
}

}  // namespace
