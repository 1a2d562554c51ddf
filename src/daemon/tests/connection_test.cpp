// The connection thread on socket pairs: whatever a connection throws ends
// that connection only.
#include "daemon/connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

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

}  // namespace

namespace {

// What the bounds do with connections that never finish: a full pool of
// silent peers or of requests being read closes its oldest for the
// newcomer; connections already told apart count in all only; past an
// address's bound the connection is counted but marked for refusal.
TEST(ConnectionLimitsTest, AFullPoolClosesItsOldest) {
    enum Step { SILENT, REQUEST, SETTLED };
    struct Case {
        const char *name;
        std::vector<Step> steps;  // one connection each, in this order
        int closed;               // which one is shut down, -1 none
    } cases[] = {
        {"silent pool full", {SILENT, SILENT, SILENT}, 0},
        {"request pool full", {REQUEST, REQUEST, SILENT, REQUEST}, 0},
        {"settled ones leave the pools", {SETTLED, SETTLED, SILENT, SILENT}, -1},
        {"the oldest of the full pool only", {SILENT, REQUEST, SILENT, SILENT}, 0},
    };
    ConnectionLimits::Bounds bounds = {100, 0, 2, 2};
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
    ConnectionLimits::Bounds bounds = {3, 2, 10, 10};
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
    ConnectionLimits::Bounds none = {3, 0, 10, 10};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(open.admit(a.fd[0], "10.0.0.1", none, ids[i]), ConnectionLimits::ADMITTED);
    }
}

}  // namespace
