// Tests of the self-deleting detached thread.
#include "base/thread.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/exception.h"
#include "base/tests/test_log.h"

namespace {

class Probe : public Thread {
  public:
    Probe(std::promise<std::string> *done, bool fail) : done(done), fail(fail) {}
    ~Probe() override { done->set_value(ran ? "ran, deleted" : "deleted"); }
    void run() override {
        ran = true;
        if (fail) throw new Exception("probe failed");
    }

  private:
    std::promise<std::string> *done;
    bool fail;
    bool ran = false;
};

TEST(Thread, RunsThenDeletesItself) {
    for (bool fail : {false, true}) {
        CapturedLog log;
        std::promise<std::string> done;
        auto result = done.get_future();
        ASSERT_TRUE((new Probe(&done, fail))->start());
        EXPECT_EQ(result.get(), "ran, deleted");
        if (fail) {
            // The error was logged before the object went.
            bool seen = false;
            for (auto &m : log.messages()) seen |= m == "Thread::run: Exception: probe failed";
            EXPECT_TRUE(seen) << log.text();
        }
    }
}

}  // namespace
