// Watches the log's use of its stream while other threads reopen it: this
// binary wraps fopen, fclose and fflush to catch a flush of a closed stream.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/log.h"
#include "test_log.h"

namespace {

// Never destroyed: the wrappers still run in exit handlers.
std::mutex &streamsLock = *new std::mutex;
// Streams handed to fclose and not since returned by fopen again.
std::set<FILE *> &closedStreams = *new std::set<FILE *>;
std::atomic<int> flushesOfClosed{0};
// Widens the moment between a writer's last use of the mutex and its flush,
// so that a reopen that may close the stream in between gets its chance.
std::atomic<bool> slowFlush{false};

template <class F>
F realFunction(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" FILE *fopen(const char *path, const char *mode) {
    static auto real = realFunction<FILE *(*)(const char *, const char *)>("fopen");
    FILE *f = real(path, mode);
    if (f) {
        std::lock_guard<std::mutex> lock(streamsLock);
        closedStreams.erase(f);
    }
    return f;
}

extern "C" int fclose(FILE *f) {
    static auto real = realFunction<int (*)(FILE *)>("fclose");
    {
        std::lock_guard<std::mutex> lock(streamsLock);
        closedStreams.insert(f);
    }
    return real(f);
}

extern "C" int fflush(FILE *f) {
    static auto real = realFunction<int (*)(FILE *)>("fflush");
    if (f && slowFlush.load()) usleep(200);
    if (f) {
        std::lock_guard<std::mutex> lock(streamsLock);
        if (closedStreams.count(f)) {
            flushesOfClosed++;
            return EOF;
        }
    }
    return real(f);
}

namespace {

TEST(LogReopen, NoLineFlushesAStreamAReopenClosed) {
    CapturedLog log(1, "threads");
    slowFlush = true;
    std::atomic<bool> writing{true};
    std::thread reopener([&] {
        while (writing.load()) {
            logger().reopen();
            usleep(50);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; t++) {
        writers.emplace_back([t] {
            for (int i = 0; i < 300; i++) {
                logger().log(1, String::empty + "thread " + t + " line " + i);
                if (i % 50 == 0) logger().trace("threads", "trace %d", i);
            }
        });
    }
    for (auto &w : writers) w.join();
    writing = false;
    reopener.join();
    slowFlush = false;
    EXPECT_EQ(flushesOfClosed.load(), 0);
    // Every line reached the file: the reopens lost nothing.
    EXPECT_EQ(log.lines().size(), 8u * (300u + 6u));
}

}  // namespace
