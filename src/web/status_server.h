// The second, easy-to-remember port: every request there is sent on to the
// same host on the main port, where the pages are.
#pragma once

#include "base/thread.h"

class Config;

class StatusServer : public Thread {
  public:
    // How long a connection may take to send its request, and to go away
    // after the answer, before the next one is served.
    static constexpr int kRequestWaitMs = 5000;
    static constexpr int kDrainWaitMs = 1000;
    static constexpr int kAcceptRetryMs = 100;

    explicit StatusServer(Config &config, int port) : config(config), port(port) {}
    ~StatusServer() override = default;
    void run() override;

    // Starts a detached StatusServer on port; false (logged) when no thread
    // could be started.
    static bool launch(Config &config, int port);

  private:
    Config &config;
    int port;
};
