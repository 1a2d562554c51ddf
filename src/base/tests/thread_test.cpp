// Tests of the self-deleting detached thread.
#include "base/thread.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>

#include "base/exception.h"
#include "base/tests/test_log.h"

namespace {

class Probe : public Thread {
  public:
    enum Failure { kNone, kException, kStd, kOther };
    Probe(std::promise<std::string> *done, Failure fail) : done(done), fail(fail) {}
    ~Probe() override { done->set_value(ran ? "ran, deleted" : "deleted"); }
    void run() override {
        ran = true;
        if (fail == kException) throw new Exception("probe failed");
        if (fail == kStd) throw std::runtime_error("probe failed");
        if (fail == kOther) throw 42;
    }

  private:
    std::promise<std::string> *done;
    Failure fail;
    bool ran = false;
};

// Whatever run() throws ends that thread only, after a log line.
TEST(Thread, RunsThenDeletesItself) {
    struct Case {
        Probe::Failure fail;
        const char *line;
    } cases[] = {
        {Probe::kNone, nullptr},
        {Probe::kException, "Thread::run: Exception: probe failed"},
        {Probe::kStd, "Thread::run: Exception: probe failed"},
        {Probe::kOther, "Thread::run: Exception: unknown"},
    };
    for (const Case &c : cases) {
        CapturedLog log;
        std::promise<std::string> done;
        auto result = done.get_future();
        ASSERT_TRUE((new Probe(&done, c.fail))->start());
        EXPECT_EQ(result.get(), "ran, deleted");
        if (c.line != nullptr) {
            // The error was logged before the object went.
            bool seen = false;
            for (auto &m : log.messages()) seen |= m == c.line;
            EXPECT_TRUE(seen) << log.text();
        }
    }
}

}  // namespace
