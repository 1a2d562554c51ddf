// The jobs users start on a writer (a burn, a copy, a blank), numbered so
// that a user can follow one on its own page, and what became of the last
// of them once they ended.
#pragma once

#include <cstddef>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Numbers run from 1 in the order the jobs start, afresh with every start of
// the daemon. The owner's thread writes; the pages read copies taken under
// the lock. Open jobs are at most one per connection; of the ended ones the
// newest kKept are kept.
class JobBook {
  public:
    static constexpr size_t kKept = 64;
    enum Phase { kWaiting, kOnWriter, kEnded };
    struct Job {
        int number = 0;
        std::string kind;     // "burn", "copy" or "blank"
        std::string owner;    // "user@peer"
        int queueNumber = 0;  // the connection's number in the writers' line
        int writer = -1;      // index of the writer it holds or held
        Phase phase = kWaiting;
        std::string result;  // once ended: "ok", "failed" or "cancelled"
        std::string error;   // why it failed or was cancelled
        time_t started = 0;
        time_t ended = 0;
    };

    // A new job, waiting for a writer; its number.
    int begin(const std::string &kind, const std::string &owner, int queueNumber);
    void holdWriter(int number, int writer);
    // An empty error is success; an unknown number is ignored.
    void end(int number, const std::string &error);
    // A copy of the job; false when the number is not (or no longer) kept.
    bool find(int number, Job &out) const;

  private:
    mutable std::mutex lock;
    int next = 1;
    std::vector<Job> open;
    std::deque<Job> ended;
};
