// The connection thread on socket pairs: whatever a connection throws ends
// that connection only.
#include "daemon/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/socket.h"
#include "base/tests/test_log.h"
#include "base/tests/test_util.h"
#include "config/config.h"
#include "server/context.h"

namespace {

// A connection that tells the test when its thread has deleted it (the
// thread logs nothing after that), and whose serving, when fail is given,
// fails the way the case says.
class WatchedConnection : public BSTserver {
  public:
    WatchedConnection(Socket *socket, ServerContext &context, std::promise<void> &gone,
                      std::function<void()> fail = nullptr)
        : BSTserver(socket, context), fail(std::move(fail)), gone(gone) {}
    ~WatchedConnection() override { gone.set_value(); }

  protected:
    void serve() override {
        if (fail) {
            fail();
        } else {
            BSTserver::serve();
        }
    }

  private:
    std::function<void()> fail;
    std::promise<void> &gone;
};

class Connection : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(dir / "config") << "logDir " << dir.path << "\n";
        config.reset(new Config((dir / "config").c_str()));
        context.reset(new ServerContext(*config));
    }
    // A socket over the pair's first end, which it then owns.
    static Socket *socketOn(testutil::SocketPair &pair) {
        auto *s = new Socket(pair.fd[0]);
        pair.fd[0] = -1;
        s->setDrainWait(100);
        return s;
    }

    testutil::TempDir dir{"bstconn"};
    std::unique_ptr<Config> config;
    std::unique_ptr<ServerContext> context;
};

TEST_F(Connection, AnythingThrownEndsThatConnectionOnly) {
    struct Case {
        std::function<void()> fail;
        const char *line;
    } cases[] = {
        {[] { throw new Exception("an error of our own"); }, "Exception: an error of our own"},
        {[] { throw std::runtime_error("a library's error"); }, "Exception: a library's error"},
        {[] { throw std::bad_alloc(); }, "Exception: std::bad_alloc"},
        {[] { throw 42; }, "Exception: unknown"},
    };
    for (auto &c : cases) {
        CapturedLog log;
        testutil::SocketPair failing;
        std::promise<void> gone;
        auto *thread = new WatchedConnection(socketOn(failing), *context, gone, c.fail);
        ASSERT_TRUE(thread->start());
        // The failed connection is closed: its peer reads the end of it.
        EXPECT_EQ(failing.receiveAll(), "");
        failing.closeEnd(1);
        ASSERT_EQ(gone.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_NE(log.text().find(std::string(" L1 ") + c.line + "\n"), std::string::npos)
            << log.text();

        // The next connection is served as ever. Its thread may still log
        // after its reply: the case's log stays until the thread is done.
        testutil::SocketPair next;
        next.send("PUT / HTTP/1.0\r\n\r\n");
        std::promise<void> nextGone;
        ASSERT_TRUE((new WatchedConnection(socketOn(next), *context, nextGone))->start());
        EXPECT_EQ(next.receiveAll().rfind("HTTP/1.0 501 Not Implemented\r\n", 0), 0u) << c.line;
        ASSERT_EQ(nextGone.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);
    }
}

// HTTP/1.1 connections stay open for their next request, each request with
// a head deadline of its own; HTTP/1.0, "Connection: close" and a request
// that is not answered by a page end the connection.
TEST_F(Connection, KeepAliveServesRequestsOneAfterAnother) {
    std::ofstream(dir / "a.txt") << "alpha";
    const std::string get = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string alpha = "Content-Length: 5\r\nContent-Type: text/plain\r\n\r\nalpha";
    struct Case {
        const char *name;
        std::string first;      // sent at once
        std::string later;      // sent after the first answer arrived, "" for none
        int idleMs;             // how long the connection may wait for a request
        int answers;            // answers with the file, then the end
        std::string firstLine;  // of each of them
        bool closeHeader;       // "Connection: close" among their headers
        double within;          // seconds until the end
    } cases[] = {
        {"two requests, one after the other", get, get, 400, 2, "HTTP/1.1 200 OK", false, 5},
        {"pipelined", get + get + get, "", 400, 3, "HTTP/1.1 200 OK", false, 5},
        {"Connection: close ends it", "GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n" + get, "",
         400, 1, "HTTP/1.0 200 OK", true, 5},
        {"HTTP/1.0 ends it", "GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get, "", 400,
         1, "HTTP/1.0 200 OK", true, 5},
        // Well before the connection would have ended for being idle.
        {"a slow second head times out", get, "GET /a.txt HTTP/1.1\r\n", 20000, 1,
         "HTTP/1.1 200 OK", false, 5},
        {"an idle connection closes", get, "", 400, 1, "HTTP/1.1 200 OK", false, 5},
        {"BSTP after a request is no protocol", get, "BSTP\r\n\r\n", 20000, 1, "HTTP/1.1 200 OK",
         true, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testutil::SocketPair pair;
        // A connection left open gives the test up, it does not hang it.
        struct timeval limit = {15, 0};
        setsockopt(pair.fd[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::unique_ptr<Socket> socket(socketOn(pair));
        auto begin = std::chrono::steady_clock::now();
        std::thread server([&] {
            try {
                HTTPServer(socket.get(), *context, nullptr, 0, 300, c.idleMs).run();
            } catch (Exception *e) {
                std::unique_ptr<Exception> owned(e);
            }
            socket.reset();
        });
        pair.send(c.first);
        std::string all;
        if (!c.later.empty()) {
            char buf[4096];
            while (all.find("alpha") == std::string::npos) {
                ssize_t n = recv(pair.fd[1], buf, sizeof buf, 0);
                if (n <= 0) break;
                all.append(buf, n);
            }
            pair.send(c.later);
        }
        all += pair.receiveAll();
        server.join();
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        int answers = 0;
        for (size_t at = 0; (at = all.find(c.firstLine + "\r\n", at)) != std::string::npos; at++)
            answers++;
        EXPECT_EQ(answers, c.answers) << all;
        size_t files = 0;
        for (size_t at = 0; (at = all.find(alpha, at)) != std::string::npos; at++) files++;
        EXPECT_EQ(files, (size_t)c.answers) << all;
        EXPECT_EQ(all.find("Connection: close\r\n") != std::string::npos, c.closeHeader) << all;
        if (std::string(c.name).find("BSTP") != std::string::npos) {
            EXPECT_NE(all.find("HTTP/1.0 501 Not Implemented"), std::string::npos) << all;
        }
        EXPECT_LT(seconds, c.within) << all;
    }
}

}  // namespace

namespace {

// What the bounds do with connections that never finish: a full pool of
// silent peers or of requests being read closes its oldest for the
// newcomer; connections already told apart count in all only; past an
// address's bound the connection is counted but marked for refusal.
TEST(ConnectionLimitsTest, AFullPoolClosesItsOldest) {
    enum Step { SILENT, REQUEST, KEPT_ALIVE, SETTLED };
    struct Case {
        const char *name;
        std::vector<Step> steps;  // one connection each, in this order
        int closed;               // which one is shut down, -1 none
    } cases[] = {
        {"silent pool full", {SILENT, SILENT, SILENT}, 0},
        {"request pool full", {REQUEST, REQUEST, SILENT, REQUEST}, 0},
        {"settled ones leave the pools", {SETTLED, SETTLED, SILENT, SILENT}, -1},
        {"the oldest of the full pool only", {SILENT, REQUEST, SILENT, SILENT}, 0},
        {"kept-alive pool full", {KEPT_ALIVE, KEPT_ALIVE, KEPT_ALIVE}, 0},
        {"kept-alive ones take no other pool's room",
         {KEPT_ALIVE, KEPT_ALIVE, SILENT, REQUEST},
         -1},
    };
    ConnectionLimits::Bounds bounds = {100, 0, 2, 2, 2};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionLimits limits;
        std::vector<std::unique_ptr<testutil::SocketPair>> pairs;
        std::vector<long> ids;
        for (Step step : c.steps) {
            pairs.emplace_back(new testutil::SocketPair);
            long id = 0;
            ASSERT_EQ(limits.admit(pairs.back()->fd[0], "127.0.0.1", bounds, id),
                      ConnectionLimits::ADMITTED);
            if (step == REQUEST) limits.requestArrives(id);
            if (step == SETTLED) limits.settled(id);
            if (step == KEPT_ALIVE) {
                limits.requestArrives(id);
                limits.settled(id);
                limits.keptAlive(id);
            }
            ids.push_back(id);
        }
        for (size_t i = 0; i < ids.size(); i++) {
            char byte;
            bool shut = recv(pairs[i]->fd[0], &byte, 1, MSG_DONTWAIT) == 0;
            EXPECT_EQ(shut, (int)i == c.closed) << i;
            EXPECT_EQ(limits.closedForRoom(ids[i]), (int)i == c.closed) << i;
            limits.closing(ids[i]);
            limits.release(ids[i]);
        }
    }
}

TEST(ConnectionLimitsTest, BoundsInAllAndByAddress) {
    ConnectionLimits limits;
    ConnectionLimits::Bounds bounds = {3, 2, 10, 10, 10};
    testutil::SocketPair a, b, c, d;
    long ids[4] = {};
    EXPECT_EQ(limits.admit(a.fd[0], "10.0.0.1", bounds, ids[0]), ConnectionLimits::ADMITTED);
    EXPECT_EQ(limits.admit(b.fd[0], "10.0.0.1", bounds, ids[1]), ConnectionLimits::ADMITTED);
    EXPECT_EQ(limits.admit(c.fd[0], "10.0.0.1", bounds, ids[2]),
              ConnectionLimits::TOO_MANY_FROM_PEER);
    EXPECT_EQ(limits.admit(d.fd[0], "10.0.0.2", bounds, ids[3]), ConnectionLimits::TOO_MANY);
    limits.closing(ids[2]);
    limits.release(ids[2]);
    EXPECT_EQ(limits.admit(d.fd[0], "10.0.0.2", bounds, ids[3]), ConnectionLimits::ADMITTED);
    limits.release(ids[0]);
    EXPECT_EQ(limits.admit(c.fd[0], "10.0.0.1", bounds, ids[2]), ConnectionLimits::ADMITTED);
    // Without a bound by address, one address may take them all.
    ConnectionLimits open;
    ConnectionLimits::Bounds none = {3, 0, 10, 10, 10};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(open.admit(a.fd[0], "10.0.0.1", none, ids[i]), ConnectionLimits::ADMITTED);
    }
}

}  // namespace
