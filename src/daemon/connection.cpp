// The connection thread: protocol detection, the HTTP dispatch, and the
// bounds on the connections served at once.
#include "daemon/connection.h"

#include <cxxabi.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>

#include "base/exception.h"
#include "base/log.h"
#include "base/socket.h"
#include "base/tls.h"
#include "config/config.h"
#include "daemon/service.h"
#include "server/context.h"
#include "server/dvdplusrw.h"
#include "web/http.h"

namespace {
// Requests being read at once: a browser sends its request at once, so
// these are taken only for a moment unless peers hold them.
constexpr int kRequestsRead = 32;
// Silent peers waiting for their greeting beside the protocol slots, and
// as many again in all for connections that are closing (a refused or a
// served one waits a moment for its peer to close).
constexpr int kSilentBeyondSlots = 32;
// Idle HTTP connections kept open for their next request: browsers keep a
// few each, and past the bound the one idle longest goes.
constexpr int kKeptAlive = 64;
}  // namespace

ConnectionLimits::Bounds ConnectionLimits::boundsFor(const Config &config) {
    // One snapshot: a reload may publish meanwhile.
    const ConfigSnapshot &settings = config.settings();
    Bounds b;
    int slots = settings.maxOpenConnections > 0 ? settings.maxOpenConnections : 0;
    b.perPeer = settings.maxConnectionsPerPeer > 0 ? settings.maxConnectionsPerPeer : 0;
    b.silent = slots + kSilentBeyondSlots;
    b.requests = kRequestsRead;
    b.keptAlive = kKeptAlive;
    b.total = 2 * (slots + b.silent + b.requests + b.keptAlive);
    return b;
}

ConnectionLimits::Verdict ConnectionLimits::admit(int fd, const std::string &peer,
                                                  const Bounds &given, long &id) {
    std::lock_guard<std::mutex> lock(mutex);
    bounds = given;
    if ((int)entries.size() >= bounds.total) return TOO_MANY;
    int &fromPeer = byPeer[peer];
    Verdict verdict =
        bounds.perPeer > 0 && fromPeer >= bounds.perPeer ? TOO_MANY_FROM_PEER : ADMITTED;
    fromPeer++;
    id = nextId++;
    Entry &entry = entries[id];
    entry.fd = fd;
    entry.peer = peer;
    entry.phase = SETTLED;
    inPhase[SETTLED]++;
    if (verdict == ADMITTED) enter(entry, SILENT, bounds.silent);
    return verdict;
}

void ConnectionLimits::enter(Entry &entry, Phase phase, int bound) {
    auto now = std::chrono::steady_clock::now();
    if (phase != SETTLED && inPhase[phase] >= bound) {
        Entry *oldest = nullptr;
        for (auto &[key, e] : entries) {
            if (e.phase != phase || e.shut || e.closing) continue;
            if (oldest == nullptr || e.since < oldest->since) oldest = &e;
        }
        if (oldest != nullptr) {
            // Its descriptor is still open: it closes only after closing().
            shutdown(oldest->fd, SHUT_RDWR);
            oldest->shut = true;
            inPhase[oldest->phase]--;
            oldest->phase = SETTLED;
            inPhase[SETTLED]++;
            const char *what = phase == SILENT    ? " still silent"
                               : phase == REQUEST ? " still sending its request"
                                                  : " kept alive and idle";
            logger().log(2, String::empty + "BSTserver: connection from " + oldest->peer.c_str() +
                                what + " closed to make room");
        }
    }
    inPhase[entry.phase]--;
    entry.phase = phase;
    entry.since = now;
    inPhase[phase]++;
}

void ConnectionLimits::requestArrives(long id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(id);
    if (it == entries.end() || it->second.shut) return;
    enter(it->second, REQUEST, bounds.requests);
}

void ConnectionLimits::handshaken(long id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(id);
    if (it == entries.end() || it->second.shut) return;
    enter(it->second, SILENT, bounds.silent);
}

void ConnectionLimits::settled(long id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(id);
    if (it == entries.end()) return;
    enter(it->second, SETTLED, 0);
}

void ConnectionLimits::keptAlive(long id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(id);
    if (it == entries.end() || it->second.shut) return;
    enter(it->second, KEPT_ALIVE, bounds.keptAlive);
}

bool ConnectionLimits::closedForRoom(long id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(id);
    return it != entries.end() && it->second.shut;
}

void ConnectionLimits::closing(long id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(id);
    if (it == entries.end()) return;
    it->second.closing = true;
    enter(it->second, SETTLED, 0);
}

void ConnectionLimits::release(long id) {
    std::lock_guard<std::mutex> lock(mutex);
    releaseCount++;
    released.notify_all();
    auto it = entries.find(id);
    if (it == entries.end()) return;
    inPhase[it->second.phase]--;
    auto peer = byPeer.find(it->second.peer);
    if (peer != byPeer.end() && --peer->second == 0) byPeer.erase(peer);
    entries.erase(it);
}

unsigned long ConnectionLimits::releases() {
    std::lock_guard<std::mutex> lock(mutex);
    return releaseCount;
}

void ConnectionLimits::waitForRelease(unsigned long seen, int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    released.wait_for(lock, std::chrono::milliseconds(ms), [&] { return releaseCount != seen; });
}

BSTserver::BSTserver(Socket *s, ServerContext &ctx, int ms)
    : socket(s), context(ctx), limits(nullptr), id(0), silenceMs(ms) {}

BSTserver::BSTserver(Socket *s, ServerContext &ctx, ConnectionLimits *l, long i,
                     const std::string &r, int ms)
    : socket(s), context(ctx), limits(l), id(i), refusal(r), silenceMs(ms) {}

BSTserver::~BSTserver() {
    if (limits) limits->closing(id);
    delete socket;
    // Counted until the descriptor is closed: the orderly close may take a
    // while, and until then the connection holds this thread.
    if (limits) limits->release(id);
}

void serveProtocol(int descriptor, ServerContext &context, TlsSession *tls) {
    // The server closes a connection that sends no command for idleTimeout;
    // this bounds every other read as well (a line that never ends, an
    // upload that stalls), which would otherwise hold the slot for good.
    int idle = context.config.settings().idleTimeout;
    if (idle > 0) {
        struct timeval limit = {idle, 0};
        if (setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
            logger().log(1, String::empty + "serveProtocol: SO_RCVTIMEO: " + strerror(errno));
        }
    }
    DVDplusRW server(descriptor, context, tls);
    server.run();
}

bool BSTserver::handshake() {
    if (limits) limits->requestArrives(id);
    std::string error;
    if (socket->startTls(tls, HTTPRequest::kReadTimeoutMs, error)) {
        if (limits) limits->handshaken(id);
        logger().log(3, String::empty + "BSTserver: TLS with " + socket->getPeerAddress() + ": " +
                            socket->getTls()->description().c_str());
        return true;
    }
    // Whatever the peer sent is of no use: it is not waited for.
    socket->setDrainWait(0);
    int level = limits && limits->closedForRoom(id) ? 2 : 1;
    logger().log(level, String::empty + "BSTserver: TLS handshake with " +
                            socket->getPeerAddress() + " on " +
                            connectionPortLabel(socket->getFd(), true).c_str() +
                            " failed: " + error.c_str());
    return false;
}

bool BSTserver::tlsOnPlainPort() {
    // A handshake record: content type 22, then major version 3.
    BufferedInputStream &in = socket->getInputStream();
    in.mark(2);
    int type = in.read();
    int major = in.read();
    in.reset();
    if (type != 0x16 || major != 0x03) return false;
    socket->setDrainWait(0);
    logger().log(1, String::empty + "BSTserver: TLS handshake from " + socket->getPeerAddress() +
                        " on the plain port " +
                        connectionPortLabel(socket->getFd(), false).c_str() + ", closed");
    return true;
}

void BSTserver::serve() {
    if (tls && !handshake()) return;
    TlsSession *session = socket->getTls();
    if (!refusal.empty()) {
        // The peer learns why, whichever protocol it meant to speak.
        std::string line = "ERR " + refusal + "\n";
        PrintWriter out(PrintWriter::borrowed, socket->getFd(), session);
        out.write(line.data(), 0, (int)line.size());
        return;
    }
    bool spoke = socket->getInputStream().isReadable(silenceMs);
    if (limits && limits->closedForRoom(id)) return;
    if (spoke) {
        if (limits) limits->requestArrives(id);
        if (session == nullptr && tlsOnPlainPort()) return;
        HTTPServer http(socket, context, limits, id);
        http.run();
    } else {
        if (limits) limits->settled(id);
        serveProtocol(socket->getFd(), context, session);
    }
}

void BSTserver::run() {
    try {
        serve();
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        // A connection closed to make room fails wherever it was: that is
        // no fault of its own worth a line at the first level.
        int level = limits && limits->closedForRoom(id) ? 2 : 1;
        logger().log(level, String::empty + "Exception: " + e->message);
    } catch (abi::__forced_unwind &) {
        // A thread being cancelled must go on unwinding.
        throw;
    } catch (const std::exception &e) {
        // Out of memory, say, or a library's error: it ends this connection
        // only, as an Exception would.
        logger().log(1, String::empty + "Exception: " + e.what());
    } catch (...) {
        logger().log(1, "Exception: unknown");
    }
    logger().trace("threads", "terminated");
}

void startConnection(Socket *accepted, ServerContext &context, ConnectionLimits &limits,
                     std::shared_ptr<const TlsCredentials> tls) {
    std::unique_ptr<Socket> socket(accepted);
    // Nothing was sent on a connection closed here and nothing is wanted
    // from it: the main thread must not wait for the peer.
    socket->setDrainWait(0);
    std::string peer = socket->getPeerAddress().c_str();
    ConnectionLimits::Bounds bounds = ConnectionLimits::boundsFor(context.config);
    long id = 0;
    ConnectionLimits::Verdict verdict = limits.admit(socket->getFd(), peer, bounds, id);
    // Identical lines fold into one with a count, so that a flood of
    // refusals cannot flood the log.
    if (verdict == ConnectionLimits::TOO_MANY) {
        logger().log(1, String::empty + "BSTserver: connection from " + peer.c_str() +
                            " refused: " + bounds.total + " connections (the maximum) are open");
        return;
    }
    std::string refusal;
    if (verdict == ConnectionLimits::TOO_MANY_FROM_PEER) {
        refusal = "too many connections from " + peer + " (the maximum is " +
                  std::to_string(bounds.perPeer) + ")";
        logger().log(1, String::empty + "BSTserver: connection from " + peer.c_str() +
                            " refused: " + bounds.perPeer +
                            " connections (the maximum) from that address are open");
    }
    std::unique_ptr<BSTserver> thread;
    try {
        thread.reset(new BSTserver(socket.get(), context, &limits, id, refusal));
        thread->useTls(std::move(tls));
    } catch (...) {
        limits.closing(id);
        limits.release(id);
        throw;
    }
    Socket *served = socket.release();
    served->setDrainWait(Socket::kDrainWaitMs);
    if (thread->start()) {
        // The thread owns itself now.
        (void)thread.release();
        return;
    }
    // A connection whose thread cannot start is closed at once rather than
    // left open and unserved.
    logger().log(1, String::empty + "BSTserver: no thread for the connection from " + peer.c_str());
    served->setDrainWait(0);
}

void HTTPServer::run() {
    logger().log(4, String::empty + "HTTPServer::run() start " + socket->getFd());
    // On the socket's own descriptor: a duplicate would stay open for as
    // long as a protocol conversation entered by "BSTP" lasts.
    PrintWriter out(PrintWriter::borrowed, socket->getFd(), socket->getTls());
    BufferedInputStream &in = socket->getInputStream();
    for (bool first = true;; first = false) {
        // Every request has the whole time for its head, also the next
        // one on a connection kept alive.
        std::unique_ptr<HTTPRequest> request(new HTTPRequest(in, headMs));
        if (limits) limits->settled(id);
        if (!serveOne(*request, out, first)) break;
        request.reset();
        if (limits) limits->keptAlive(id);
        // A peer that goes away, or says nothing for idleMs, ends it
        // quietly: that is how kept-alive connections end.
        if (!in.isReadable(idleMs) || (limits && limits->closedForRoom(id))) break;
        in.mark(1);
        bool ended = in.read() < 0;
        in.reset();
        if (ended) break;
        if (limits) limits->requestArrives(id);
    }
    logger().log(4, "HTTPServer::run() end");
}

bool HTTPServer::serveOne(HTTPRequest &request, PrintWriter &out, bool first) {
    String &method = request.method;
    if (method.equalsIgnoreCase("GET") || method.equalsIgnoreCase("HEAD")) {
        try {
            serveWebRequest(*socket, request, out, context);
            return request.keepAlive;
        } catch (Exception *e) {
            std::unique_ptr<Exception> owned(e);
            HTTPResponse::notFound().send(out);
            return false;
        }
    }
    // The burning protocol is entered only by a connection's first words.
    if (first && method.equalsIgnoreCase("BSTP")) {
        serveProtocol(socket->getFd(), context, socket->getTls());
    } else {
        HTTPResponse::notImplemented().send(out);
    }
    return false;
}
