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

// A connection whose serving fails the way the case says, and which tells
// the test when its thread has deleted it.
class FailingConnection : public BSTserver {
  public:
    FailingConnection(Socket *socket, ServerContext &context, std::function<void()> fail,
                      std::promise<void> &gone)
        : BSTserver(socket, context), fail(std::move(fail)), gone(gone) {}
    ~FailingConnection() override { gone.set_value(); }

  protected:
    void serve() override { fail(); }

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
        auto *thread = new FailingConnection(socketOn(failing), *context, c.fail, gone);
        ASSERT_TRUE(thread->start());
        // The failed connection is closed: its peer reads the end of it.
        EXPECT_EQ(failing.receiveAll(), "");
        failing.closeEnd(1);
        ASSERT_EQ(gone.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_NE(log.text().find(std::string(" L1 ") + c.line + "\n"), std::string::npos)
            << log.text();

        // The next connection is served as ever.
        testutil::SocketPair next;
        next.send("PUT / HTTP/1.0\r\n\r\n");
        ASSERT_TRUE((new BSTserver(socketOn(next), *context))->start());
        EXPECT_EQ(next.receiveAll().rfind("HTTP/1.0 501 Not Implemented\r\n", 0), 0u) << c.line;
    }
}

}  // namespace
