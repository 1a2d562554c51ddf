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
#include "config/config.h"
#include "daemon/service.h"
#include "server/context.h"
#include "server/dvdplusrw.h"
#include "web/http.h"

namespace {
// Room for browsers beside the protocol connections.
constexpr int kWebConnections = 10;
}  // namespace

ConnectionLimits::Verdict ConnectionLimits::admit(const std::string &peer, int total, int perPeer) {
    std::lock_guard<std::mutex> lock(mutex);
    if (count >= total) return TOO_MANY;
    int &fromPeer = byPeer[peer];
    if (fromPeer >= perPeer) {
        if (fromPeer == 0) byPeer.erase(peer);
        return TOO_MANY_FROM_PEER;
    }
    fromPeer++;
    count++;
    return ADMITTED;
}

void ConnectionLimits::release(const std::string &peer) {
    std::lock_guard<std::mutex> lock(mutex);
    releaseCount++;
    released.notify_all();
    auto it = byPeer.find(peer);
    if (it == byPeer.end()) return;
    count--;
    if (--it->second == 0) byPeer.erase(it);
}

unsigned long ConnectionLimits::releases() {
    std::lock_guard<std::mutex> lock(mutex);
    return releaseCount;
}

void ConnectionLimits::waitForRelease(unsigned long seen, int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    released.wait_for(lock, std::chrono::milliseconds(ms), [&] { return releaseCount != seen; });
}

int totalConnectionLimit(const Config &config) {
    int slots = config.maxOpenConnections > 0 ? config.maxOpenConnections : 0;
    return 2 * slots + kWebConnections;
}

int peerConnectionLimit(const Config &config) {
    if (config.maxConnectionsPerPeer > 0) return config.maxConnectionsPerPeer;
    int half = config.maxOpenConnections / 2;
    return half > 0 ? half : 1;
}

BSTserver::BSTserver(Socket *s, ServerContext &ctx, int ms)
    : socket(s), context(ctx), limits(nullptr), silenceMs(ms) {}

BSTserver::BSTserver(Socket *s, ServerContext &ctx, ConnectionLimits *l, const std::string &p,
                     int ms)
    : socket(s), context(ctx), limits(l), peer(p), silenceMs(ms) {}

BSTserver::~BSTserver() {
    delete socket;
    // Counted until the descriptor is closed: the orderly close may take a
    // while, and until then the connection holds this thread.
    if (limits) limits->release(peer);
}

void serveProtocol(int descriptor, ServerContext &context) {
    // The server closes a connection that sends no command for idleTimeout;
    // this bounds every other read as well (a line that never ends, an
    // upload that stalls), which would otherwise hold the slot for good.
    int idle = context.config.idleTimeout;
    if (idle > 0) {
        struct timeval limit = {idle, 0};
        if (setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
            logger().log(1, String::empty + "serveProtocol: SO_RCVTIMEO: " + strerror(errno));
        }
    }
    DVDplusRW server(descriptor, context);
    server.run();
}

void BSTserver::serve() {
    if (socket->getInputStream().isReadable(silenceMs)) {
        HTTPServer http(socket, context);
        http.run();
    } else {
        serveProtocol(socket->getFd(), context);
    }
}

void BSTserver::run() {
    try {
        serve();
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        logger().log(1, String::empty + "Exception: " + e->message);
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

void startConnection(Socket *accepted, ServerContext &context, ConnectionLimits &limits) {
    std::unique_ptr<Socket> socket(accepted);
    // Nothing was sent on a connection closed here and nothing is wanted
    // from it: the main thread must not wait for the peer.
    socket->setDrainWait(0);
    std::string peer = socket->getPeerAddress().c_str();
    int total = totalConnectionLimit(context.config);
    int perPeer = peerConnectionLimit(context.config);
    ConnectionLimits::Verdict verdict = limits.admit(peer, total, perPeer);
    // Identical lines fold into one with a count, so that a flood of
    // refusals cannot flood the log.
    if (verdict == ConnectionLimits::TOO_MANY) {
        logger().log(1, String::empty + "BSTserver: connection from " + peer.c_str() +
                            " refused: " + total + " connections (the maximum) are open");
        return;
    }
    if (verdict == ConnectionLimits::TOO_MANY_FROM_PEER) {
        logger().log(1, String::empty + "BSTserver: connection from " + peer.c_str() +
                            " refused: " + perPeer +
                            " connections (the maximum) from that address are open");
        return;
    }
    std::unique_ptr<BSTserver> thread;
    try {
        thread.reset(new BSTserver(socket.get(), context, &limits, peer));
    } catch (...) {
        limits.release(peer);
        throw;
    }
    Socket *served = socket.release();
    served->setDrainWait(Socket::kDrainWaitMs);
    if (thread->start()) {
        // The thread owns itself now.
        thread.release();
        return;
    }
    // A connection whose thread cannot start is closed at once rather than
    // left open and unserved.
    logger().log(1, String::empty + "BSTserver: no thread for the connection from " + peer.c_str());
    served->setDrainWait(0);
}

void HTTPServer::run() {
    logger().log(4, String::empty + "HTTPServer::run() start " + socket->getFd());
    PrintWriter out(socket->getFd());
    std::unique_ptr<HTTPRequest> request(new HTTPRequest(socket->getInputStream()));
    String &method = request->method;
    if (method.equalsIgnoreCase("GET") || method.equalsIgnoreCase("HEAD")) {
        try {
            serveWebRequest(*socket, *request, out, context);
        } catch (Exception *e) {
            std::unique_ptr<Exception> owned(e);
            HTTPResponse::notFound().send(out);
        }
    } else if (method.equalsIgnoreCase("BSTP")) {
        serveProtocol(socket->getFd(), context);
    } else {
        HTTPResponse::notImplemented().send(out);
    }
    request.reset();
    logger().log(4, "HTTPServer::run() end");
}
