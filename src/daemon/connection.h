// The thread that serves one accepted connection: it tells the burning
// protocol (the server speaks first) from HTTP (the client speaks first).
#pragma once

#include "base/thread.h"

class Socket;
struct ServerContext;

class BSTserver : public Thread {
  public:
    BSTserver(Socket *socket, ServerContext &context, int silenceMs = 10000);
    ~BSTserver() override;
    void run() override;

  private:
    Socket *socket;
    ServerContext &context;
    int silenceMs;
};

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
