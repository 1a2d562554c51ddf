// The objects one running daemon shares between its connections. The daemon
// owns one; tests build their own around their own configuration.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "base/job_book.h"
#include "base/queue.h"
#include "server/accounts.h"
#include "server/login_throttle.h"
#include "server/slots.h"
#include "server/status_history.h"
#include "store/store.h"

class Config;

struct ServerContext {
    explicit ServerContext(Config &config) : config(config), status(config) {}
    ServerContext(const ServerContext &) = delete;
    ServerContext &operator=(const ServerContext &) = delete;

    Config &config;
    // True while the last configuration load left a pending error: every
    // protocol client is then refused with a pointer to the web pages.
    std::atomic<bool> configError{false};

    // Live Server objects, and the numbers handed to new ones.
    std::atomic<int> connectedCount{0};
    // The greeted connections that hold one of the maxOpenConnections.
    ProtocolSlots slots;
    std::atomic<int> connectionSerial{1};
    // Upload bytes announced by all connections since start-up.
    std::atomic<long long> bytesReceived{0};
    const time_t startTime = time(nullptr);
    // The shared accounts; replaced by a reload from the web while
    // connections may still hold the old one, which therefore stays alive.
    Accounts *accounts() const { return currentAccounts.load(); }
    void setAccounts(Accounts *a) {
        std::lock_guard<std::mutex> lock(retiredLock);
        retired.emplace_back(a);
        currentAccounts.store(a);
    }

    // The spool store, created once by the start-up after a load without
    // errors and never replaced; null while no load has succeeded or when
    // its constructor failed. Not owned: detached connection threads may
    // still use the daemon's while the process exits, so it is never
    // deleted; a test's belongs to the test.
    Store *store() const { return currentStore.load(); }

    // The waiting lines for the readers and the writers, made once by the
    // start-up and kept for the life of the process.
    std::atomic<ServiceQueue *> readerQueue{nullptr};
    std::atomic<ServiceQueue *> writerQueue{nullptr};
    void setStore(Store *s) { currentStore.store(s); }

    // What every writer and reader is doing, from the start on.
    DeviceTable writerStatus;
    DeviceTable readerStatus;

    // The burn sessions the status pages list, and their totals.
    Status status;

    // The slowing of failed logins, by peer address.
    LoginThrottle loginThrottle;

    // The writer jobs by number, for their pages.
    JobBook jobs;

    // Numbers the files written by saveLineStr.
    std::atomic<int> lineStrCounter{0};

  private:
    std::atomic<Accounts *> currentAccounts{nullptr};
    std::atomic<Store *> currentStore{nullptr};
    std::mutex retiredLock;
    std::vector<std::unique_ptr<Accounts>> retired;
};
