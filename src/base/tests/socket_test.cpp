// The input stream, the sockets and the writer on socket pairs and loopback.
#include "base/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/stream.h"
#include "base/tests/test_log.h"
#include "base/tests/test_util.h"

namespace {

using Pair = testutil::SocketPair;

// Takes the caught Exception over.
std::string messageOf(Exception *e) {
    std::unique_ptr<Exception> owned(e);
    // The returned string is built before owned deletes the Exception, so it does not refer to
    // freed memory. The caller must not use the pointer afterwards.
    return e->message.c_str();
}

bool closeOnExec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    // The sign is tested first because -1, the answer for a bad descriptor, has every bit set and
    // would pass for close-on-exec.
    return flags >= 0 && (flags & FD_CLOEXEC);
}

// ---------------------------------------------------------------- BufferedInputStream

TEST(BufferedInputStream, HighBytesAreNotEndOfStream) {
    Pair p;
    // The length is given because the text holds a zero byte, at which a plain C string would end.
    // Read as a signed char the 0xff would be -1, the same as the end of the stream.
    p.send(std::string("\xff\x00\x41", 3));
    p.closeEnd(1);
    BufferedInputStream in(p.fd[0], 4096);
    EXPECT_EQ(in.read(), 255);
    EXPECT_EQ(in.read(), 0);
    EXPECT_EQ(in.read(), 'A');
    EXPECT_EQ(in.read(), -1);
    EXPECT_EQ(in.read(), -1);
}

// The peer's data arrives chunk by chunk, each only when the buffer has run
// dry, so that every chunk costs the stream one refill.
class ChunkedFeed {
  public:
    // The members are initialised in the order they are declared, so p must stay above in, which
    // takes its descriptor. The 4 keeps the buffer smaller than the data read after a mark.
    ChunkedFeed(std::vector<std::string> chunks) : chunks(std::move(chunks)), in(p.fd[0], 4) {}
    int read() {
        if (in.available() == 0 && next < chunks.size()) p.send(chunks[next++]);
        // Closed as soon as the last chunk is sent; the stream still delivers that chunk before it
        // reports the end.
        if (in.available() == 0 && next == chunks.size()) p.closeEnd(1);
        return in.read();
    }
    Pair p;
    std::vector<std::string> chunks;
    size_t next = 0;
    BufferedInputStream in;
};

// reset returns how many bytes were read since the mark. In the first case "bcdef" is read after
// the mark, reset gives 5 and the next byte is 'b' again. With limit 3 the same five bytes are
// still counted, because the last refill came after only three of them, but the position stays and
// 'g' follows. One byte more needs a refill with the limit already passed: the mark is dropped
// there and reset gives 0.
TEST(BufferedInputStream, MarkAndResetAcrossRefills) {
    struct Case {
        std::vector<std::string> chunks;
        int limit;
        int readAfterMark;
        int resetResult;
        int nextByte;
        // Taken after one more byte: 1 means the mark was still set, 0 that it had been forgotten.
        int secondReset;
    } cases[] = {
        // Back to the mark although two refills moved the marked bytes; the
        // mark stays for another reset.
        {{"ab", "cd", "ef", "gh"}, 10, 5, 5, 'b', 1},
        {{"ab", "cd", "ef", "gh"}, 3, 3, 3, 'b', 1},
        // Passed within the buffer: reported, not moved, then forgotten.
        {{"ab", "cd", "ef", "gh"}, 3, 5, 5, 'g', 0},
        {{"abcdef"}, 1, 2, 2, 'd', 0},
        // Passed when a refill was due: the mark was dropped there.
        {{"ab", "cd", "ef", "gh"}, 3, 6, 0, 'h', 0},
        {{"abcdef"}, 0, 0, 0, 'b', 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.chunks.size() << " chunks, limit " << c.limit
                                          << ", read " << c.readAfterMark);
        ChunkedFeed f(c.chunks);
        ASSERT_EQ(f.read(), 'a');
        f.in.mark(c.limit);
        std::string seen;
        for (int i = 0; i < c.readAfterMark; i++) seen += (char)f.read();
        EXPECT_EQ(seen, std::string("bcdefgh").substr(0, c.readAfterMark));
        EXPECT_EQ(f.in.reset(), c.resetResult);
        EXPECT_EQ(f.read(), c.nextByte);
        EXPECT_EQ(f.in.reset(), c.secondReset);
    }
}

TEST(BufferedInputStream, IsReadable) {
    Pair p;
    BufferedInputStream in(p.fd[0], 4096);
    p.send("xy");
    ASSERT_EQ(in.read(), 'x');
    // 'y' sits in the buffer; the descriptor itself has nothing more.
    EXPECT_TRUE(in.isReadable(10000));
    ASSERT_EQ(in.read(), 'y');
    // With the buffer and the socket both empty the wait has to run out.
    EXPECT_FALSE(in.isReadable(20));
    p.closeEnd(1);
    // The end of the stream counts as readable, since a read then returns at once, with -1.
    EXPECT_TRUE(in.isReadable(10000));
    EXPECT_EQ(in.read(), -1);
}

// ---------------------------------------------------------------- Socket and ServerSocket

int connectLoopback(int port) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(c, (struct sockaddr *)&a, sizeof a), 0) << strerror(errno);
    return c;
}

TEST(ServerSocket, AcceptsOnLoopbackWithCloseOnExec) {
    CapturedLog log;
    // Port 0 lets the system pick a free port, which getPort then reports; no fixed number can
    // collide with another program.
    ServerSocket server(0);
    ASSERT_GT(server.getPort(), 0);
    EXPECT_TRUE(closeOnExec(server.getFd()));
    int client = connectLoopback(server.getPort());
    Socket *s = server.accept();
    EXPECT_TRUE(closeOnExec(s->getFd()));
    EXPECT_STREQ(s->getPeerAddress().c_str(), "127.0.0.1");
    ASSERT_EQ(::write(client, "hi", 2), 2);
    EXPECT_TRUE(s->getInputStream().isReadable(10000));
    EXPECT_EQ(s->getInputStream().read(), 'h');
    // The client is still open when s is deleted, so the peer's end cannot cut the drain short;
    // the wait is made small instead.
    s->setDrainWait(50);
    delete s;
    close(client);
    auto msgs = log.messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0], "SO_REUSEADDR activated");
}

TEST(ServerSocket, GivesUpOnAPortThatStaysTaken) {
    CapturedLog log;
    // Must live through the whole test. SO_REUSEADDR does not let a second socket bind to a port
    // on which another one listens.
    ServerSocket holder(0);
    int port = holder.getPort();
    try {
        ServerSocket second(port, 3, 10);
        FAIL() << "bind succeeded on a taken port";
    } catch (Exception *e) {
        EXPECT_EQ(messageOf(e), "cannot bind socket to port " + std::to_string(port));
    }
}

// A number outside the 16 bits of a port must not wrap to another port.
TEST(ServerSocket, RefusesNumbersThatAreNoPort) {
    CapturedLog log;
    int freePort;
    {
        // The probe is closed again before the loop, so the port is free and a number wrapped to
        // 16 bits would really be bound. With port 40000, both 105536 and -25536 wrap to 40000;
        // 65536 wraps to 0, which means any free port, and -1 to 65535.
        ServerSocket probe(0);
        freePort = probe.getPort();
    }
    for (int number : {freePort + 65536, -65536 + freePort, 65536, -1}) {
        try {
            ServerSocket s(number, 3, 10);
            ADD_FAILURE() << number << " was bound as port " << s.getPort();
        } catch (Exception *e) {
            EXPECT_EQ(messageOf(e), "cannot bind socket to port " + std::to_string(number));
        }
    }
}

TEST(ServerSocket, WaitsForThePortToBeReleased) {
    CapturedLog log;
    // On the heap so that the other thread can end it while this one is already trying to bind.
    auto *holder = new ServerSocket(0);
    int port = holder->getPort();
    std::thread release([holder] {
        usleep(100 * 1000);
        delete holder;
    });
    try {
        ServerSocket second(port, 2000, 5);
        EXPECT_EQ(second.getPort(), port);
    } catch (Exception *e) {
        ADD_FAILURE() << messageOf(e);
    }
    // Reached on both paths, as the handler does not return; destroying a thread that was not
    // joined would end the program.
    release.join();
}

// A burst of clients while nothing accepts (the main thread busy starting
// the thread of the connection before): every one of them is let in by the
// system, none waits for a SYN to be sent again.
TEST(ServerSocket, ABurstOfClientsIsQueuedNotDropped) {
    CapturedLog log;
    // No more clients than the queue has room for, or the system would be right to drop some.
    int clients = std::min(64, ServerSocket::backlog());
    if (clients < 16) GTEST_SKIP() << "net.core.somaxconn is only " << clients;
    ServerSocket listener(0);
    std::vector<int> fds;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)listener.getPort());
    for (int i = 0; i < clients; i++) {
        // Non-blocking, so that all connects are under way together and none waits for the one
        // before.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        int r = ::connect(fd, (struct sockaddr *)&addr, sizeof addr);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS);
    }
    // A dropped SYN is sent again only after a second.
    int connected = 0;
    for (int fd : fds) {
        // POLLOUT is reported for a failed connect as well as for a finished one; only SO_ERROR
        // being 0 tells them apart. The 300 ms stay below the second after which a dropped SYN is
        // repeated.
        struct pollfd p = {fd, POLLOUT, 0};
        int err = -1;
        socklen_t len = sizeof err;
        if (poll(&p, 1, 300) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
            err == 0)
            connected++;
    }
    for (int fd : fds) close(fd);
    EXPECT_EQ(connected, clients);
}

TEST(Socket, PeerAddressUnknownWithoutInet) {
    Pair p;
    Socket s(p.fd[0]);
    // The Socket owns the descriptor now, and the -1 keeps the pair from closing it too.
    p.fd[0] = -1;
    s.setDrainWait(10);
    EXPECT_STREQ(s.getPeerAddress().c_str(), "unknown");
}

// The peer sent data nobody reads; a plain close would reset the connection
// and the peer could lose the tail of the reply.
TEST(Socket, OrderlyCloseDeliversEverything) {
    signal(SIGPIPE, SIG_IGN);
    CapturedLog log;
    ServerSocket server(0);
    int client = connectLoopback(server.getPort());
    Socket *s = server.accept();
    std::string junk(1000, 'j');
    ASSERT_EQ(::write(client, junk.data(), junk.size()), (ssize_t)junk.size());

    const size_t total = 1 << 20;
    size_t received = 0;
    int readError = 0;
    // The reply is larger than the socket buffers are expected to hold, so someone has to read
    // while it is written. A reset connection would show up in readError.
    std::thread reader([&] {
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(client, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) readError = errno;
            if (n <= 0) break;
            received += (size_t)n;
        }
    });
    {
        // The writer holds a duplicate of the descriptor, so the block has to end it before s is
        // deleted; otherwise the connection would stay open.
        PrintWriter out(s->getFd());
        std::string block(total, 'r');
        out.write(block.data(), 0, (int)block.size());
    }
    s->setDrainWait(50);
    delete s;
    // Joined before the two results are looked at, since the thread writes them without any lock.
    reader.join();
    EXPECT_EQ(readError, 0);
    EXPECT_EQ(received, total);
    close(client);
}

// ---------------------------------------------------------------- PrintWriter

TEST(PrintWriter, WorksOnItsOwnDuplicate) {
    Pair p;
    {
        PrintWriter w(p.fd[0]);
        EXPECT_NE(w.getFd(), p.fd[0]);
        EXPECT_TRUE(closeOnExec(w.getFd()));
        PrintWriter taken(new PrintWriter(p.fd[0]));
        String s("caf\xe9 ");
        StringBuffer b("\xff!");
        taken.print(s);
        taken.print(b);
        taken.print("end");
        w.close();
        // Printing after close is dropped silently. Closing w affects neither the other writer nor
        // the original descriptor, which is checked below.
        w.print("dropped");
    }
    EXPECT_GE(fcntl(p.fd[0], F_GETFD), 0);
    p.closeEnd(0);
    char buf[64];
    ssize_t n = ::read(p.fd[1], buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "caf\xe9 \xff!end");
}

TEST(PrintWriter, DupFailureThrows) {
    try {
        PrintWriter w(-1);
        FAIL();
    } catch (Exception *e) {
        // The message carries the errno, 9 for EBADF, and its text.
        EXPECT_EQ(messageOf(e), "PrintWriter::PrintWriter: dup 9 Bad file descriptor");
    }
}

TEST(PrintWriter, PeerThatStopsReadingTimesOut) {
    Pair p;
    int small = 4096;
    // A small send buffer and 4 MiB that nobody reads make sure the writer has to wait and runs
    // into its time-out.
    setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    PrintWriter w(p.fd[0], 100);
    std::string lots(4 << 20, 'x');
    try {
        w.write(lots.data(), 0, (int)lots.size());
        FAIL() << "the writer did not give up";
    } catch (Exception *e) {
        EXPECT_EQ(messageOf(e), "timeout");
    }
}

TEST(PrintWriter, ClosedPeerIsQuiet) {
    // With the default action the first write to the closed peer would end the test program
    // instead of returning EPIPE.
    signal(SIGPIPE, SIG_IGN);
    CapturedLog log(1, "PrintWriter::write");
    Pair p;
    p.closeEnd(1);
    PrintWriter w(p.fd[0], 1000);
    try {
        w.print("nobody listens\n");
    } catch (Exception *e) {
        ADD_FAILURE() << messageOf(e);
    }
    bool seen = false;
    for (auto &m : log.messages()) {
        // A vanished peer does not throw; the error, 32 for EPIPE, is only logged.
        if (m == "PrintWriter::write write: errno = 32 <Broken pipe>") seen = true;
    }
    EXPECT_TRUE(seen) << log.text();
}

// ---------------------------------------------------------------- stdio helpers

TEST(StdioHelpers, SkipBytes) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    // 251 does not divide any power of two, so a skip that is off by a whole buffer lands on a
    // different value.
    for (int i = 0; i < 40000; i++) fputc(i % 251, f);
    rewind(f);
    EXPECT_EQ(skipBytes(f, 20000), 20000);
    EXPECT_EQ(fgetc(f), 20000 % 251);
    // 20000 bytes skipped and one read leave 19999. The return value is what was really skipped,
    // not what was asked for.
    EXPECT_EQ(skipBytes(f, 100000), 19999);
    EXPECT_EQ(fgetc(f), EOF);
    EXPECT_EQ(skipBytes(f, 5), 0);
    fclose(f);
}

TEST(StdioHelpers, WaitReadable) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *in = fdopen(fds[0], "r");
    // On an empty pipe a zero wait returns 0 at once.
    EXPECT_EQ(waitReadable(in, 0), 0);
    ASSERT_EQ(::write(fds[1], "q", 1), 1);
    EXPECT_GT(waitReadable(in, 5), 0);
    // fclose also closes fds[0], so only the write end is left to close by hand.
    fclose(in);
    close(fds[1]);
}

}  // namespace
