// The thread that serves one accepted connection: it tells the burning
// protocol (the server speaks first) from HTTP (the client speaks first).
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "base/thread.h"

class Config;
class Socket;
struct ServerContext;

// The connections being served, in all and by peer address. Every one costs
// a thread however it turns out, so the accept loop asks here before it
// starts one.
class ConnectionLimits {
  public:
    enum Verdict { ADMITTED, TOO_MANY, TOO_MANY_FROM_PEER };

    // Counts the connection in unless total or perPeer are reached.
    Verdict admit(const std::string &peer, int total, int perPeer);
    // Called once the connection's descriptor is closed.
    void release(const std::string &peer);

    // The connections released so far; with waitForRelease the accept loop
    // waits for a descriptor to come free without missing one that came
    // free since it looked.
    unsigned long releases();
    // Until a connection is released after `seen` releases, or ms passed.
    void waitForRelease(unsigned long seen, int ms);

  private:
    std::mutex mutex;
    std::condition_variable released;
    unsigned long releaseCount = 0;
    int count = 0;
    std::map<std::string, int> byPeer;
};

// The bounds for a configuration, read at every accept so that a reload
// takes effect for the next connection. In all: the protocol slots, as many
// again for connections still being told apart or being refused with the
// "users (the maximum)" reply, and ten for the web pages.
int totalConnectionLimit(const Config &config);
// maxConnectionsPerPeer, or half of maxOpenConnections when it is auto;
// below the protocol slots, so that one address can never take them all.
int peerConnectionLimit(const Config &config);

class BSTserver : public Thread {
  public:
    BSTserver(Socket *socket, ServerContext &context, int silenceMs = 10000);
    // limits, when given, counts this connection under peer until the
    // connection is closed.
    BSTserver(Socket *socket, ServerContext &context, ConnectionLimits *limits,
              const std::string &peer, int silenceMs = 10000);
    ~BSTserver() override;
    // Lets nothing escape: whatever a connection throws ends that
    // connection alone.
    void run() override;

  protected:
    // Tells the protocols apart and serves the connection.
    virtual void serve();

    Socket *socket;
    ServerContext &context;

  private:
    ConnectionLimits *limits;
    std::string peer;
    int silenceMs;
};

// For the main thread, with a connection just accepted (which it takes
// over): admits the connection and starts its thread, or closes it at once
// when a bound is reached or no thread can be started.
void startConnection(Socket *accepted, ServerContext &context, ConnectionLimits &limits);

// The request-level entry of the HTTP side: reads one request and
// dispatches it by method.
class HTTPServer {
  public:
    HTTPServer(Socket *socket, ServerContext &context) : socket(socket), context(context) {}
    void run();

  private:
    Socket *socket;
    ServerContext &context;
};

// Runs one burning-protocol conversation on the connection's descriptor.
void serveProtocol(int descriptor, ServerContext &context);
