// A detached thread whose object deletes itself once run() returns. A thread
// whose object is done may serve the next object started.
#pragma once

#include <cstddef>

class Thread {
  public:
    // A connection's deepest path (a directory tree as deep as a command
    // line allows, the burn's child processes) uses well under 64 KB of
    // stack; the rest is margin. The sanitizers' frames are several times
    // larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr size_t kStackSize = 4 << 20;
#else
    static constexpr size_t kStackSize = 512 << 10;
#endif

    Thread() = default;
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;
    virtual ~Thread();
    virtual void run() {}

    // After a true result the object belongs to its thread: the caller must
    // not touch it again. On false no thread exists and the caller still owns
    // (and should delete) the object.
    bool start();

  private:
    static void *trampoline(void *self);
};
