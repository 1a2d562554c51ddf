// Waiting lines for the scarce resources (writers, readers, session slots)
// and the tables that say what every writer and reader is doing.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

class ServiceQueue;

// Whoever takes a place in a ServiceQueue: the number it is known by there,
// and how it waits its turn (the protocol server tells its client the rank
// and stops when the client speaks).
class ServiceWaiter {
  public:
    virtual int queueNumber() const = 0;
    // Waits until the waiter is among the first slots + 1 entries of the
    // queue; true when the wait was cancelled.
    virtual bool waitForService(ServiceQueue *queue, int slots) = 0;

  protected:
    ~ServiceWaiter() = default;
};

// Connection numbers in order of arrival. The mutex is held only for the
// short looks and updates; nobody waits while holding it.
class ServiceQueue {
  public:
    explicit ServiceQueue(int capacity);
    ServiceQueue(const ServiceQueue &) = delete;
    ServiceQueue &operator=(const ServiceQueue &) = delete;

    // Throws "too many users at the same time" when full; nothing changes then.
    // The name ("user@peer") is what the status pages show of the entry.
    void enter(int connectionNumber, const std::string &name = "");
    // Removes the first entry with the number; an absent number is no error.
    void leave(int connectionNumber);
    // Index of the first entry with the number, or the count when absent.
    int position(int connectionNumber);
    int size();
    int capacity() const { return cap; }
    // The names of the entries in their order, a copy taken under the lock.
    std::vector<std::string> names();

  private:
    std::mutex mutex;
    std::vector<int> entries;
    std::vector<std::string> entryNames;
    int count = 0;
    int cap;
};

// What another thread may read of one writer or reader: a value, copied
// from the record under its lock, so that owner, state and time belong to
// the same moment.
struct DeviceSnapshot {
    int state = 0;
    int percentDone = 0;
    int fifo = 100;
    // Reserved until then (a reservation's end), else 0.
    time_t time = 0;
    // The burn options' medium number of the job that holds the device.
    int medium = 0;
    // "user@peer" of the connection that holds the device; empty when free.
    std::string owner;
    // The number of the writer job that holds it (base/job_book.h), 0 for none.
    int job = 0;
};

// What one writer or reader is doing. The drivers set fifo, state and
// percentDone while other threads (status pages, the spool pause) read them
// without the table's lock, hence the atomics. The holder's name, its
// reservation's end and medium change together, under the record's lock,
// and other threads read them only as a snapshot.
struct WriterStatus {
    WriterStatus() = default;
    WriterStatus(const WriterStatus &) = delete;
    WriterStatus &operator=(const WriterStatus &) = delete;

    static constexpr int kFree = 0;
    static constexpr int kReserved = 1;
    static constexpr int kBlanking = 2;
    static constexpr int kImaging = 3;
    static constexpr int kWriting = 4;
    static constexpr int kFixating = 5;
    static constexpr int kVerifying = 6;
    static constexpr int kReading = 7;

    std::atomic<int> fifo{100};
    std::atomic<int> state{kFree};
    std::atomic<int> percentDone{0};
    std::atomic<time_t> time{0};
    // The medium option of the job that holds the writer (the burn
    // options' numbers: 0 CD-R, 2 DVD+RW, 3 DVD+R, 4 BD-R, 5 BD-RE).
    std::atomic<int> medium{0};

    // Reserved for the holder until `until` while it waits for a disc;
    // owner is "user@peer", a copy the holder makes, so that the status
    // pages never read the holder's own fields, which its thread may be
    // changing or freeing meanwhile (empty: none shown).
    void reserve(const std::string &owner, time_t until, int medium);
    // The numbered job the holder runs on it; free() clears it.
    void holdFor(int job);
    // Free again: no holder, no time, no job.
    void free();
    DeviceSnapshot snapshot() const;

  private:
    mutable std::mutex lock;
    std::string name;
    int job = 0;
};

// One record per configured writer (or reader); the lock is for claiming
// and freeing records only.
struct DeviceTable {
    static constexpr int kSize = 10;
    std::mutex lock;
    WriterStatus records[kSize];
};
