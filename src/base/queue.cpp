// The waiting lines for writers, readers and session slots.
#include "base/queue.h"

#include "base/exception.h"

// Keeps connection numbers and names in two parallel arrays sized once, whose first count slots
// are in use, and updates device records under their own lock. With a capacity of zero or less,
// enter throws on every call.
ServiceQueue::ServiceQueue(int capacity)
    : entries(capacity > 0 ? capacity : 0), entryNames(entries.size()), cap(capacity) {}

void ServiceQueue::enter(int connectionNumber, const std::string &name) {
    std::lock_guard<std::mutex> guard(mutex);
    if (count >= cap) throw new Exception("too many users at the same time");
    entryNames[count] = name;
    entries[count++] = connectionNumber;
}

void ServiceQueue::leave(int connectionNumber) {
    std::lock_guard<std::mutex> guard(mutex);
    for (int i = 0; i < count; i++) {
        if (entries[i] != connectionNumber) continue;
        for (int j = i + 1; j < count; j++) {
            entries[j - 1] = entries[j];
            // Each swap carries the leaver's name one slot back, until it lies past the last entry
            // and is cleared: from 7, 9, 4, leave(9) makes 7, 4.
            entryNames[j - 1].swap(entryNames[j]);
        }
        count--;
        entryNames[count].clear();
        return;
    }
}

std::vector<std::string> ServiceQueue::names() {
    std::lock_guard<std::mutex> guard(mutex);
    return std::vector<std::string>(entryNames.begin(), entryNames.begin() + count);
}

int ServiceQueue::position(int connectionNumber) {
    std::lock_guard<std::mutex> guard(mutex);
    for (int i = 0; i < count; i++) {
        if (entries[i] == connectionNumber) return i;
    }
    return count;
}

int ServiceQueue::size() {
    std::lock_guard<std::mutex> guard(mutex);
    return count;
}

void WriterStatus::reserve(const std::string &owner, time_t until, int job) {
    std::lock_guard<std::mutex> guard(lock);
    name = owner;
    time = until;
    // The parameter job hides the member of that name, which stays unchanged here; holdFor sets
    // it.
    medium = job;
    state = kReserved;
}

void WriterStatus::holdFor(int number) {
    std::lock_guard<std::mutex> guard(lock);
    job = number;
}

void WriterStatus::free() {
    std::lock_guard<std::mutex> guard(lock);
    name.clear();
    job = 0;
    time = 0;
    state = kFree;
}

DeviceSnapshot WriterStatus::snapshot() const {
    std::lock_guard<std::mutex> guard(lock);
    // The values must follow DeviceSnapshot's field order. The lock doesn't stop drivers changing
    // fifo, state or percentDone between these loads.
    return {state.load(), percentDone.load(), fifo.load(), time.load(), medium.load(), name, job};
}
