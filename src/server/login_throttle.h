// Slows down password guessing: failed logins from one peer address make
// that address's next attempts wait, longer with each failure in a row.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

// One per daemon, shared by all connections; every method is safe to call
// from any thread (one mutex guards the table). Only addresses with recent
// failures are kept, and at most kMaxPeers of them.
class LoginThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    // The wait after `failures` failures in a row with the first delay of
    // firstDelayMs: none for the first two, then firstDelayMs doubling with
    // each further failure, at most 8 * firstDelayMs.
    static std::chrono::milliseconds delayAfter(int failures, int firstDelayMs);

    // Takes the next turn of a login attempt from the peer and returns when
    // it may be checked. Attempts of one address on parallel connections get
    // turns one delay apart, so that opening more connections buys no
    // more tries.
    Clock::time_point turn(const std::string &peer, int firstDelayMs);
    // Counts a failure of the peer and returns its failures in a row.
    int failed(const std::string &peer, int firstDelayMs);
    // A correct login: the address starts afresh.
    void succeeded(const std::string &peer);

    static constexpr size_t kMaxPeers = 10000;
    // An address without a failure for this long starts afresh.
    static constexpr std::chrono::minutes kForgetAfter{15};

  private:
    struct Entry {
        int failures = 0;
        Clock::time_point notBefore;
        Clock::time_point lastFailure;
    };
    void forgetOld(Clock::time_point now);

    std::mutex mutex;
    std::map<std::string, Entry> byPeer;
};
