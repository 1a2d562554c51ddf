// A detached thread whose object deletes itself once run() returns.
#pragma once

class Thread {
  public:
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
