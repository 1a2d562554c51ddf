// Tests of the self-deleting detached thread.
#include "base/thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/exception.h"
#include "base/tests/test_log.h"
#include "base/tests/wait.h"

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

// Records the thread it ran on; the last of a batch tells the test.
class Marker : public Thread {
  public:
    Marker(std::mutex &lock, std::set<pid_t> &seen, std::atomic<int> &left,
           std::promise<void> &allDone, std::atomic<pid_t> &last)
        : lock(lock), seen(seen), left(left), allDone(allDone), last(last) {}
    ~Marker() override {
        if (--left == 0) allDone.set_value();
    }
    void run() override {
        std::lock_guard<std::mutex> hold(lock);
        seen.insert(gettid());
        last = gettid();
    }

  private:
    std::mutex &lock;
    std::set<pid_t> &seen;
    std::atomic<int> &left;
    std::promise<void> &allDone;
    std::atomic<pid_t> &last;
};

// Whether the thread tid of this process sleeps (as one waiting for the
// next object does), as the system tells.
bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

// Objects started one after the other, each once the one before is done,
// run on a thread that waited for them rather than on a new one each; a
// burst of them at once runs every one, whichever thread takes it.
TEST(Thread, ThreadsThatAreDoneTakeTheNextObject) {
    struct Case {
        const char *name;
        int objects;
        bool oneAtATime;
    } cases[] = {{"one at a time", 20, true}, {"a burst", 500, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex lock;
        std::set<pid_t> seen;
        std::atomic<int> left{c.objects};
        std::promise<void> allDone;
        std::future<void> done = allDone.get_future();
        std::atomic<pid_t> last{0};
        for (int i = 0; i < c.objects; i++) {
            int before = left.load();
            ASSERT_TRUE((new Marker(lock, seen, left, allDone, last))->start());
            if (c.oneAtATime) {
                // Done, and its thread waits for the next object: a fixed
                // pause would assume a speed.
                ASSERT_TRUE(testutil::waitUntil(
                    [&] { return left.load() != before && sleeping(last.load()); }, 30))
                    << "object " << i << " was not done, or its thread not waiting, in 30 s";
            }
        }
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        if (c.oneAtATime) {
            EXPECT_LE(seen.size(), (size_t)c.objects / 4);
        }
    }
}

}  // namespace
