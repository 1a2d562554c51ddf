// The thread that serves one accepted connection: it tells the burning
// protocol (the server speaks first) from HTTP (the client speaks first).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/thread.h"
#include "web/http.h"

class Config;
class Socket;
class TlsCredentials;
class TlsSession;
struct ServerContext;

// The connections being served, in all, by peer address and by what they
// are doing. Every one costs a thread however it turns out, so the accept
// loop asks here before it starts one. Those still silent and those whose
// HTTP request is still being read have bounds of their own: when one is
// full, the oldest in it is closed to make room, so that peers that connect
// and never finish cannot lock out those that come after them. The greeted
// protocol connections are bounded by the protocol's slots.
class ConnectionLimits {
  public:
    enum Verdict { ADMITTED, TOO_MANY, TOO_MANY_FROM_PEER };
    struct Bounds {
        // All connections, whatever they do or however they end.
        int total;
        // From one address; 0 for none.
        int perPeer;
        // Not yet told apart: silent, waiting for the greeting.
        int silent;
        // Peers that spoke first, their request not yet read.
        int requests;
        // HTTP connections kept open between requests, idle.
        int keptAlive;
    };
    // The bounds for a configuration, read at every accept so that a
    // reload takes effect for the next connection.
    static Bounds boundsFor(const Config &config);

    // Counts the connection on fd in, as silent, and sets id to name it
    // from now on. TOO_MANY_FROM_PEER counts it in as well: its thread
    // tells the peer why it is refused. TOO_MANY does not.
    Verdict admit(int fd, const std::string &peer, const Bounds &bounds, long &id);
    // The peer spoke first: its request is being read. A TLS handshake
    // counts as such a request: the peer speaks first in it.
    void requestArrives(long id);
    // The handshake is done: silent again, as a new plain connection is.
    void handshaken(long id);
    // Told apart, or its request read: no bound of its own any more.
    void settled(long id);
    // An HTTP connection answered and waiting for its next request.
    void keptAlive(long id);
    // Whether the connection was shut down to make room for another.
    bool closedForRoom(long id);
    // Called before the descriptor closes: until then a newcomer may shut
    // the connection down, afterwards the number may belong to another.
    void closing(long id);
    // Called once the connection's descriptor is closed.
    void release(long id);

    // The connections released so far; with waitForRelease the accept loop
    // waits for a descriptor to come free without missing one that came
    // free since it looked.
    unsigned long releases();
    // Until a connection is released after `seen` releases, or ms passed.
    void waitForRelease(unsigned long seen, int ms);

  private:
    enum Phase { SILENT, REQUEST, KEPT_ALIVE, SETTLED };
    struct Entry {
        int fd;
        std::string peer;
        Phase phase;
        std::chrono::steady_clock::time_point since;
        bool shut = false;
        bool closing = false;
    };
    // Moves the entry to phase, closing the oldest there when it is full.
    void enter(Entry &entry, Phase phase, int bound);

    std::mutex mutex;
    std::condition_variable released;
    unsigned long releaseCount = 0;
    long nextId = 1;
    Bounds bounds = {0, 0, 0, 0, 0};
    int inPhase[4] = {0, 0, 0, 0};
    std::map<long, Entry> entries;
    std::map<std::string, int> byPeer;
};

class BSTserver : public Thread {
  public:
    BSTserver(Socket *socket, ServerContext &context, int silenceMs = 10000);
    // limits, when given, counts this connection as id until the
    // connection is closed. A refusal, when not empty, is all the peer is
    // told before the connection closes.
    BSTserver(Socket *socket, ServerContext &context, ConnectionLimits *limits, long id,
              const std::string &refusal = "", int silenceMs = 10000);
    // Handshakes with tls first (within the time a request head may take)
    // when not null: the connection came to the encrypted port.
    void useTls(std::shared_ptr<const TlsCredentials> credentials) { tls = std::move(credentials); }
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
    // False, after one log line, when the handshake failed.
    bool handshake();
    // A TLS handshake sent to the plain port: one log line, then closed.
    bool tlsOnPlainPort();

    ConnectionLimits *limits;
    long id;
    std::string refusal;
    int silenceMs;
    std::shared_ptr<const TlsCredentials> tls;
};

// For the main thread, with a connection just accepted (which it takes
// over): admits the connection and starts its thread, or closes it at once
// when a bound is reached or no thread can be started.
// tls, when not null, makes it a connection of the encrypted port.
void startConnection(Socket *accepted, ServerContext &context, ConnectionLimits &limits,
                     std::shared_ptr<const TlsCredentials> tls = nullptr);

// The request-level entry of the HTTP side: reads a request and dispatches
// it by method; after an answer that persists (HTTP/1.1) it waits for the
// next one on the same connection.
class HTTPServer {
  public:
    // A browser polling the status page asks every two seconds.
    static constexpr int kKeepAliveMs = 15000;

    // limits, when given, learns under id when each request has been read
    // and when the connection waits for the next. Each request's head has
    // headMs of its own; an idle connection closes after idleMs.
    HTTPServer(Socket *socket, ServerContext &context, ConnectionLimits *limits = nullptr,
               long id = 0, int headMs = HTTPRequest::kReadTimeoutMs, int idleMs = kKeepAliveMs)
        : socket(socket),
          context(context),
          limits(limits),
          id(id),
          headMs(headMs),
          idleMs(idleMs) {}
    void run();

  private:
    // Answers one request; true when the connection stays open for the next.
    bool serveOne(HTTPRequest &request, PrintWriter &out, bool first);

    Socket *socket;
    ServerContext &context;
    ConnectionLimits *limits;
    long id;
    int headMs;
    int idleMs;
};

// Runs one burning-protocol conversation on the connection's descriptor,
// through tls when it is not null.
void serveProtocol(int descriptor, ServerContext &context, TlsSession *tls = nullptr);
