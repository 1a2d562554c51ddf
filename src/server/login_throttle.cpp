// The per-address slowing of failed logins.
#include "server/login_throttle.h"

#include <algorithm>

// With firstDelayMs 1000 the third failure in a row gives 1000 ms, the fourth 2000, the fifth
// 4000, the sixth and later ones 8000. The shift is done in long long because 8 times a large int
// would overflow an int.
std::chrono::milliseconds LoginThrottle::delayAfter(int failures, int firstDelayMs) {
    if (failures < 3 || firstDelayMs <= 0) return std::chrono::milliseconds(0);
    long long first = firstDelayMs;
    int doublings = std::min(failures - 3, 3);
    return std::chrono::milliseconds(first << doublings);
}

// Called with the mutex held. It leaves at most kMaxPeers - 1 entries, so that the insert after it
// in failed() keeps the limit.
void LoginThrottle::forgetOld(Clock::time_point now) {
    for (auto it = byPeer.begin(); it != byPeer.end();) {
        const Entry &e = it->second;
        // An entry with turns still ahead stays, however old its last failure: without it the next
        // attempt would be let through at once.
        if (e.notBefore <= now && now - e.lastFailure >= kForgetAfter) {
            it = byPeer.erase(it);
        } else {
            ++it;
        }
    }
    // Still full (many addresses failing at once): the one whose last
    // failure lies furthest back goes first.
    while (byPeer.size() >= kMaxPeers) {
        auto oldest = std::min_element(byPeer.begin(), byPeer.end(), [](auto &a, auto &b) {
            return a.second.lastFailure < b.second.lastFailure;
        });
        byPeer.erase(oldest);
    }
}

LoginThrottle::Clock::time_point LoginThrottle::turn(const std::string &peer, int firstDelayMs) {
    Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    auto it = byPeer.find(peer);
    if (it == byPeer.end()) return now;
    Entry &e = it->second;
    // With 3 failures, a delay of 1000 ms and notBefore 1 s ahead, three attempts arriving
    // together get turns 1, 2 and 3 s from now.
    Clock::time_point at = std::max(now, e.notBefore);
    e.notBefore = at + delayAfter(e.failures, firstDelayMs);
    return at;
}

int LoginThrottle::failed(const std::string &peer, int firstDelayMs) {
    Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    auto it = byPeer.find(peer);
    if (it == byPeer.end()) {
        forgetOld(now);
        it = byPeer.emplace(peer, Entry()).first;
    }
    Entry &e = it->second;
    e.failures++;
    e.lastFailure = now;
    // turn() may already have moved notBefore further ahead for parallel attempts; a failure must
    // not pull it back.
    e.notBefore = std::max(e.notBefore, now + delayAfter(e.failures, firstDelayMs));
    return e.failures;
}

void LoginThrottle::succeeded(const std::string &peer) {
    std::lock_guard<std::mutex> lock(mutex);
    byPeer.erase(peer);
}
