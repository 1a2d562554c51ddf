// The TLS layer on a socket pair: bytes through the writer and both read
// streams unchanged, decrypted bytes the descriptor does not show, the
// handshake's time limit, the client's checks of the certificate, and the
// files the credentials refuse.
#include "base/tls.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/exception.h"
#include "base/socket.h"
#include "base/stream.h"
#include "base/tests/temp_dir.h"
#include "base/tests/test_certs.h"

namespace {

// Runs a TLS server session and a client session against each other in one process, over the two
// ends of a Unix socket pair. certDir is filled once for the suite, and while it is empty SetUp
// skips the test. fds[0] is the server's end and fds[1] the client's; connect() runs both
// handshakes together, after which bytes move through PrintWriter, BufferedInputStream or a stdio
// stream, each given the session of its own end. Sessions are locals of the test bodies, so they
// are gone before TearDown closes the descriptors.
std::string certDir;

// The certificates live as long as the suite, the socket pair as long as one test. An entry of -1
// in fds means there is nothing to close; a test that closes a pair held there must reset the
// entries, or TearDown would close the numbers a second time.
class Tls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!testcerts::haveOpenssl()) return;
        certDir = testutil::makeTempDir("bst-tls-");
        // The order counts: makeServer signs with the files of "ca", which the first call writes.
        // "other" signs neither server certificate, and "expired" gets zero days and serial 3, as
        // the default 2 is taken by "localhost".
        bool ok = testcerts::makeAuthority(certDir, "ca") &&
                  testcerts::makeAuthority(certDir, "other") &&
                  testcerts::makeServer(certDir, "localhost", "ca", "DNS:localhost,IP:127.0.0.1") &&
                  testcerts::makeServer(certDir, "expired", "ca", "DNS:localhost", 0, 3);
        if (!ok) certDir.clear();
    }
    static void TearDownTestSuite() {
        if (!certDir.empty()) testutil::removeTree(certDir);
    }
    void SetUp() override {
        // The skip leaves SetUp before a pair is made, so TearDown finds -1 twice and closes
        // nothing.
        if (certDir.empty()) GTEST_SKIP() << "no openssl to make the test certificates";
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    }
    void TearDown() override {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    static std::shared_ptr<const TlsCredentials> server(const std::string &name = "localhost") {
        return TlsCredentials::server(certDir + "/" + name + ".pem", certDir + "/" + name + ".key");
    }
    // Passing "other" gives a client with a well-formed authority that did not sign the server's
    // certificate.
    static std::shared_ptr<const TlsCredentials> trusting(const std::string &ca = "ca") {
        return TlsCredentials::client(certDir + "/" + ca + ".pem");
    }
    // Both handshakes at once, the server's in a thread of its own.
    bool connect(TlsSession &serverSide, TlsSession &clientSide, std::string &clientError) {
        bool serverOk = false;
        std::string serverError;
        // Each handshake waits for the other side's messages, so running them one after the other
        // in a single thread would only use up the time limit.
        std::thread t([&] { serverOk = serverSide.handshake(10000, serverError); });
        bool clientOk = clientSide.handshake(10000, clientError);
        // A client that refuses closes: the server's handshake ends too.
        if (!clientOk) shutdown(fds[1], SHUT_RDWR);
        // Joined on both outcomes: destroying a joinable std::thread ends the process, and
        // serverOk may be read only once the thread is done.
        t.join();
        return clientOk && serverOk;
    }

    int fds[2] = {-1, -1};
};

// Gives the same pseudo-random bytes on each call, so a lost, repeated or shifted block shows up
// in a comparison. The unsigned arithmetic wraps by definition, and the byte is taken from bits 16
// to 23 because the low bits of such a generator repeat after short periods.
std::string pattern(size_t n) {
    std::string s(n, 0);
    unsigned x = 12345;
    for (char &c : s) {
        x = x * 1103515245 + 12345;
        c = (char)(x >> 16);
    }
    return s;
}

TEST_F(Tls, BytesPassTheWriterAndBothStreamsUnchanged) {
    TlsSession s(fds[0], server());
    TlsSession c(fds[1], trusting(), "localhost", true);
    std::string error;
    ASSERT_TRUE(connect(s, c, error)) << error;
    // More than the socket holds: the writer meets a full socket again and
    // again and must hand the session the same bytes each time.
    int small = 4096;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // 3 MiB and 17 bytes are 48 writes of 65536 and a last one of 17, and no multiple of the
    // reader's 1000-byte block either.
    const std::string upload = pattern(3 * 1024 * 1024 + 17);
    std::string received;
    // The reader has to run alongside the writer, since the upload is larger than the socket can
    // hold.
    std::thread reader([&] {
        FILE *in = openReadStream(fds[0], &s);
        char block[1000];
        size_t n;
        // Asks for no more than is missing: the client keeps the connection open, so an fread for
        // a full block at the end, where 745 bytes are left, would wait for bytes that do not
        // come.
        while (received.size() < upload.size() &&
               (n = fread(block, 1, std::min(sizeof block, upload.size() - received.size()), in)) >
                   0) {
            received.append(block, n);
        }
        // Closing the stream must leave fds[0] open, because the answer goes out over it next.
        fclose(in);
        PrintWriter answer(PrintWriter::borrowed, fds[0], &s);
        answer.print("OK received\n");
    });
    PrintWriter out(PrintWriter::borrowed, fds[1], &c, 20000);
    for (size_t at = 0; at < upload.size(); at += 65536) {
        // The pointer stays at the start of the data and the offset moves; the third argument is a
        // count.
        out.write(upload.data(), (int)at, (int)std::min<size_t>(65536, upload.size() - at));
    }
    // received belongs to the reader thread until this join.
    reader.join();
    // Compared inside EXPECT_TRUE so that a failure prints two sizes rather than megabytes of
    // bytes.
    EXPECT_TRUE(received == upload) << "received " << received.size() << " of " << upload.size();
    BufferedInputStream back(fds[1], 64);
    back.useTls(&c);
    std::string line;
    for (int ch; (ch = back.read()) >= 0 && ch != '\n';) line += (char)ch;
    EXPECT_EQ(line, "OK received");
}

TEST_F(Tls, DecryptedBytesCountAsReadable) {
    TlsSession s(fds[0], server());
    TlsSession c(fds[1], trusting(), "localhost", true);
    std::string error;
    ASSERT_TRUE(connect(s, c, error)) << error;
    // One record, larger than either reader's buffer: the rest of it waits
    // inside the session, where polling the descriptor cannot see it.
    const std::string record = pattern(12000);
    // 12000 bytes stay below the 16384 that TLS allows in one record.
    PrintWriter(PrintWriter::borrowed, fds[0], &s).write(record.data(), 0, (int)record.size());

    BufferedInputStream in(fds[1], 4096);
    in.useTls(&c);
    // Reads exactly one buffer of the stream, which leaves 12000 - 4096 = 7904 bytes of the record
    // unread.
    for (int i = 0; i < 4096; i++) ASSERT_EQ(in.read(), (unsigned char)record[i]) << i;
    struct pollfd p = {fds[1], POLLIN, 0};
    // Shows that the socket is empty, so a yes from isReadable can only come from decrypted bytes.
    ASSERT_EQ(poll(&p, 1, 0), 0) << "the descriptor should hold nothing more";
    EXPECT_TRUE(in.isReadable(0));
    in.setDeadline(0);
    EXPECT_EQ(in.read(), (unsigned char)record[4096]) << "a deadline must not hide decrypted bytes";
    in.setDeadline(-1);

    // What the stream reads through the session, and then what is left.
    FILE *stream = openReadStream(fds[1], &c);
    ASSERT_NE(stream, nullptr);
    // Must come before the first read of the stream. With a buffer of 1024, stdio does not take
    // much more from the session than the test asks for, and some is left for waitReadable.
    setvbuf(stream, nullptr, _IOFBF, 1024);
    std::string rest(1024, 0);
    ASSERT_EQ(fread(rest.data(), 1, rest.size(), stream), rest.size());
    // in has returned 4097 bytes and may hold more in its own buffer, so the stream begins after
    // both. If 4095 are held, that is at 4096 + 4095 + 1 = 8192.
    EXPECT_EQ(rest, record.substr(4096 + in.available() + 1, 1024));
    EXPECT_EQ(waitReadable(stream, fds[1], 0, &c), 1);
    fclose(stream);

    // Two records that one receive takes at once: the second waits, not
    // yet decrypted, in the session's own buffer.
    while (in.available() > 0 || c.pending() > 0) {
        // Stops the draining when the stream ends or fails, rather than going round again on the
        // same counts.
        if (in.read() < 0) break;
    }
    PrintWriter(PrintWriter::borrowed, fds[0], &s).print("first\n");
    PrintWriter(PrintWriter::borrowed, fds[0], &s).print("second\n");
    for (char want : std::string("first\n")) ASSERT_EQ(in.read(), want);
    // Together with the poll below this rules out the stream's buffer and the socket, which leaves
    // the session as the place where "second" waits.
    ASSERT_EQ(in.available(), 0);
    ASSERT_EQ(poll(&p, 1, 0), 0) << "the descriptor should hold nothing more";
    EXPECT_TRUE(in.isReadable(0)) << "bytes read ahead must count as readable";
    in.setDeadline(0);
    EXPECT_EQ(in.read(), 's');
}

TEST_F(Tls, HandshakeEndsWithinItsTimeOrAtOnceOnPlainBytes) {
    struct Row {
        const char *peerSends;
        // An empty text here means that some error is expected but its wording is left open.
        const char *error;
        int atLeastMs;
    } rows[] = {
        {"", "no handshake within 300 ms", 300},
        {"GET / HTTP/1.0\r\n\r\n", "", 0},
        {"BSTP\n", "", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.peerSends);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        std::string text = row.peerSends;
        // For the empty row nothing is sent and the peer stays open, so the server has to wait out
        // its 300 ms; the other rows send bytes that are no TLS handshake.
        if (!text.empty()) {
            ASSERT_EQ(write(pair[1], text.data(), text.size()), (ssize_t)text.size());
        }
        TlsSession s(pair[0], server());
        std::string error;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(s.handshake(300, error));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        EXPECT_FALSE(error.empty());
        if (*row.error) {
            EXPECT_EQ(error, row.error);
        }
        EXPECT_GE(ms, row.atLeastMs);
        EXPECT_LT(ms, 5000);
        close(pair[0]);
        close(pair[1]);
    }
}

TEST_F(Tls, ClientChecksAuthorityNameAndValidity) {
    // The expired one ends the second it is made.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    struct Row {
        // The authority the client trusts, the certificate the server shows, and the name the
        // client expects in it.
        const char *ca, *certificate, *name;
        bool verify, connects;
        const char *error;  // part of the handshake's or the verification's text
    } rows[] = {
        {"ca", "localhost", "localhost", true, true, ""},
        {"ca", "localhost", "127.0.0.1", true, true, ""},
        {"ca", "localhost", "burner.example.org", true, false, "name"},
        {"other", "localhost", "localhost", true, false, "issuer is unknown"},
        {"ca", "expired", "localhost", true, false, "expired"},
        // Unchecked: the connection stands, the reason is kept for the caller.
        {"other", "localhost", "localhost", false, true, "issuer is unknown"},
        {"ca", "localhost", "burner.example.org", false, true, "name"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.ca) + " " + row.certificate + " " + row.name +
                     (row.verify ? "" : " unverified"));
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // connect() shuts down fds[1] when the client refuses, so it has to see the pair of this
        // row.
        fds[0] = pair[0];
        fds[1] = pair[1];
        {
            // The inner block ends both sessions before their descriptors are closed.
            TlsSession s(pair[0], server(row.certificate));
            TlsSession c(pair[1], trusting(row.ca), row.name, row.verify);
            std::string error;
            EXPECT_EQ(connect(s, c, error), row.connects) << error;
            // A checking client reports the reason as its handshake error; an unchecked one
            // connects, and the reason has to be asked for.
            std::string said = row.verify ? error : c.verificationError();
            // Searching for an empty text succeeds at 0, so rows without an expected reason pass
            // here and are held to an empty verificationError below.
            EXPECT_NE(said.find(row.error), std::string::npos) << said;
            if (row.connects && row.verify) {
                EXPECT_EQ(c.verificationError(), "");
            }
        }
        close(pair[0]);
        close(pair[1]);
        fds[0] = fds[1] = -1;
    }
}

TEST_F(Tls, CredentialsRefuseFilesTheyCannotUse) {
    std::string garbage = certDir + "/garbage.pem";
    FILE *f = fopen(garbage.c_str(), "we");
    ASSERT_NE(f, nullptr);
    fputs("not a certificate\n", f);
    fclose(f);
    std::string cert = certDir + "/localhost.pem", key = certDir + "/localhost.key";
    struct Row {
        // says is a part of the message. Files that cannot be opened are named with the system's
        // reason; files that open but do not fit, such as localhost.pem with the key of "other",
        // get a general refusal.
        std::string certificate, key, says;
    } rows[] = {
        {certDir + "/missing.pem", key, "missing.pem: No such file or directory"},
        {cert, certDir + "/missing.key", "missing.key: No such file or directory"},
        {"", key, "no file named"},
        {cert, certDir + "/other.key", "Cannot use the certificate"},
        {garbage, key, "Cannot use the certificate"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.certificate + " " + row.key);
        try {
            TlsCredentials::server(row.certificate, row.key);
            // Reached only when nothing was thrown; it records the failure and lets the remaining
            // rows run.
            ADD_FAILURE() << "accepted";
        } catch (Exception *e) {
            // The exception is thrown as a pointer, so the catcher has to delete it.
            std::unique_ptr<Exception> owned(e);
            EXPECT_NE(std::string(e->message.c_str()).find(row.says), std::string::npos)
                << e->message.c_str();
        }
    }
    try {
        TlsCredentials::client(garbage);
        ADD_FAILURE() << "a CA file without a certificate accepted";
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
    }
}

}  // namespace
