// Detached threads that delete their own object when run() returns.
#include "base/thread.h"

#include <cxxabi.h>
#include <pthread.h>

#include <exception>

#include "base/exception.h"
#include "base/log.h"

Thread::~Thread() = default;

bool Thread::start() {
    pthread_t id;
    if (pthread_create(&id, nullptr, trampoline, this) != 0) return false;
    pthread_detach(id);
    return true;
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
    return nullptr;
}
