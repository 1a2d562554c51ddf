// The numbered writer jobs: open ones and the newest ended ones.
#include "base/job_book.h"

#include <algorithm>

// Tracks a job by number through two lists under one mutex: begin adds it to the open ones,
// holdWriter records its writer, end moves it to the ended ones, and find searches both. The mutex
// is not recursive, so these methods must not call one another while holding it.
int JobBook::begin(const std::string &kind, const std::string &owner, int queueNumber) {
    std::lock_guard<std::mutex> hold(lock);
    Job job;
    job.number = next++;
    job.kind = kind;
    job.owner = owner;
    job.queueNumber = queueNumber;
    job.started = time(nullptr);
    open.push_back(job);
    return job.number;
}

void JobBook::holdWriter(int number, int writer) {
    std::lock_guard<std::mutex> hold(lock);
    for (Job &job : open) {
        if (job.number != number) continue;
        job.writer = writer;
        job.phase = kOnWriter;
    }
}

void JobBook::end(int number, const std::string &error) {
    std::lock_guard<std::mutex> hold(lock);
    auto at = std::find_if(open.begin(), open.end(),
                           [number](const Job &job) { return job.number == number; });
    // A second end for the same number stops here, so the first result stands.
    if (at == open.end()) return;
    Job job = std::move(*at);
    open.erase(at);
    job.phase = kEnded;
    job.ended = time(nullptr);
    job.error = error;
    // The outcome is read from the error's wording: any text containing "cancelled" counts as
    // cancelled, other text as failed.
    job.result = error.empty()                                  ? "ok"
                 : error.find("cancelled") != std::string::npos ? "cancelled"
                                                                : "failed";
    // With 64 kept, the oldest leaves before the new one enters.
    if (ended.size() >= kKept) ended.pop_front();
    ended.push_back(std::move(job));
}

bool JobBook::find(int number, Job &out) const {
    std::lock_guard<std::mutex> hold(lock);
    auto has = [number](const Job &job) { return job.number == number; };
    auto running = std::find_if(open.begin(), open.end(), has);
    if (running != open.end()) {
        out = *running;
        return true;
    }
    auto done = std::find_if(ended.begin(), ended.end(), has);
    if (done == ended.end()) return false;
    out = *done;
    return true;
}
