// Detached threads that delete their own object when run() returns.
#include "base/thread.h"

#include <cxxabi.h>
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <exception>
#include <mutex>

#include "base/exception.h"
#include "base/log.h"

namespace {

// Threads running, and the most since the heap was last trimmed.
std::atomic<int> running{0};
std::atomic<int> peak{0};

// When many connections have ended, the pages they freed lie between
// blocks still in use, where the heap cannot give them back by itself:
// each time the count of threads halves from a peak of many, they go back.
// Below that many the remains do not matter, and ordinary traffic never
// trims.
constexpr int kManyThreads = 32;

void threadEnded() {
    int left = --running;
    int most = peak.load();
    if (most >= kManyThreads && left <= most / 2 && peak.compare_exchange_strong(most, left))
        malloc_trim(0);
}

}  // namespace

Thread::~Thread() = default;

bool Thread::start() {
    // Every thread that allocates would get a heap of its own, up to eight
    // per core, and each keeps what it once held: a thousand connections
    // gone would leave megabytes behind. Two heaps serve the connections,
    // which allocate little while they run.
    static std::once_flag heaps;
    std::call_once(heaps, [] { mallopt(M_ARENA_MAX, 2); });
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int now = ++running;
    int most = peak.load();
    while (now > most && !peak.compare_exchange_weak(most, now)) {
    }
    pthread_t id;
    int r = pthread_create(&id, &attr, trampoline, this);
    pthread_attr_destroy(&attr);
    if (r != 0) running--;
    return r == 0;
}

void *Thread::trampoline(void *self) {
    auto *t = static_cast<Thread *>(self);
    // An exception leaving a thread would terminate the whole daemon; only a
    // signal may end it, so the error ends just this thread.
    try {
        t->run();
    } catch (Exception *e) {
        logger().log(1, String::empty + "Thread::run: Exception: " + e->message);
        delete e;
    } catch (abi::__forced_unwind &) {
        // A cancelled thread must finish unwinding.
        throw;
    } catch (std::exception &e) {
        logger().log(1, String::empty + "Thread::run: Exception: " + e.what());
    } catch (...) {
        logger().log(1, "Thread::run: Exception: unknown");
    }
    delete t;
    threadEnded();
    return nullptr;
}
