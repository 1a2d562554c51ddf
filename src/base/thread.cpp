// Detached threads that delete their own object when run() returns, and the
// waiting threads that take the next object instead of ending.
#include "base/thread.h"

#include <cxxabi.h>
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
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

// Threads end only after they waited in vain for work, so the last few
// ending means the daemon has gone quiet: what the heap holds free goes
// back then too.
void threadEnded() {
    int left = --running;
    int most = peak.load();
    if (left <= 1 ||
        (most >= kManyThreads && left <= most / 2 && peak.compare_exchange_strong(most, left)))
        malloc_trim(0);
}

// A thread that ends makes the system give its stack back and tell every
// core so, and a new one is made for the next connection: under a stream
// of short connections (pages, greetings) that costs more than serving
// them. A thread whose object is done waits a little for the next one.
struct Waiting {
    std::mutex lock;
    std::condition_variable handed;
    std::deque<Thread *> objects;
    int threads = 0;
};

constexpr int kMostWaiting = 64;
constexpr std::chrono::seconds kLongestWait{2};

Waiting &waiting() {
    // Never destroyed: threads may wait in it while the process exits.
    static Waiting *w = new Waiting();
    return *w;
}

void runOne(Thread *t) {
    // An exception leaving a thread would terminate the whole daemon; only a
    // signal may end it, so the error ends just this object's work.
    try {
        t->run();
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        logger().log(1, String::empty + "Thread::run: Exception: " + e->message);
    } catch (abi::__forced_unwind &) {
        // A cancelled thread must finish unwinding.
        delete t;
        threadEnded();
        throw;
    } catch (std::exception &e) {
        logger().log(1, String::empty + "Thread::run: Exception: " + e.what());
    } catch (...) {
        logger().log(1, "Thread::run: Exception: unknown");
    }
    delete t;
}

}  // namespace

Thread::~Thread() = default;

bool Thread::start() {
    Waiting &w = waiting();
    {
        std::lock_guard<std::mutex> hold(w.lock);
        if (w.threads > (int)w.objects.size()) {
            w.objects.push_back(this);
            w.handed.notify_one();
            return true;
        }
    }
    // Every thread that allocates would get a heap of its own, up to eight
    // per core, and each keeps what it once held: a thousand connections
    // gone would leave megabytes behind. Eight heaps serve the connections:
    // with two, fifty browsers asking for the status page at once spent a
    // fifth of their time queued for a heap's lock.
    static std::once_flag heaps;
    // The heaps give memory back only when told to (see threadEnded): left
    // to themselves they would return and fetch it again for every
    // connection, and each return stops every core for a moment.
    std::call_once(heaps, [] {
        mallopt(M_ARENA_MAX, 8);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
    });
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
    Waiting &w = waiting();
    for (auto *t = static_cast<Thread *>(self); t != nullptr;) {
        runOne(t);
        t = nullptr;
        std::unique_lock<std::mutex> hold(w.lock);
        if (w.threads >= kMostWaiting) break;
        w.threads++;
        w.handed.wait_for(hold, kLongestWait, [&] { return !w.objects.empty(); });
        w.threads--;
        if (!w.objects.empty()) {
            t = w.objects.front();
            w.objects.pop_front();
        }
    }
    threadEnded();
    return nullptr;
}
