// The status port: one thread that answers every request, one after the
// other, with a permanent redirect to the main port.
#include "web/status_server.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

#include "base/exception.h"
#include "base/log.h"
#include "base/socket.h"
#include "config/config.h"
#include "web/http.h"

bool StatusServer::launch(Config &config, int port) {
    auto *server = new StatusServer(config, port);
    if (server->start()) return true;
    delete server;
    logger().log(1, "StatusServer: cannot start its thread");
    return false;
}

void StatusServer::run() {
    logger().trace("StatusServer", "started");
    std::unique_ptr<ServerSocket> listener;
    try {
        // One attempt: the main port was bound before, so an old daemon is
        // gone by now, and whoever holds this port will not let it go.
        listener = std::make_unique<ServerSocket>(port, 1);
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        logger().log(1, String::empty + "StatusServer: " + e->message);
        return;
    }
    for (int n = 1;; n++) {
        std::unique_ptr<Socket> connection;
        try {
            connection.reset(listener->accept());
        } catch (Exception *e) {
            std::unique_ptr<Exception> owned(e);
            logger().trace("StatusServer", "Exception: %s", String(e->message).c_str());
            // Out of descriptors, most likely: let the others finish first.
            usleep(kAcceptRetryMs * 1000);
            continue;
        }
        try {
            connection->setDrainWait(kDrainWaitMs);
            logger().trace("StatusServer", "Status-Request %d accepted", n);
            // Served one after the other: a peer that sends nothing, or
            // stops halfway, must not hold the port for the next.
            struct timeval wait = {kRequestWaitMs / 1000, (kRequestWaitMs % 1000) * 1000};
            setsockopt(connection->getFd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            HTTPRequest request(connection->getInputStream(), kRequestWaitMs, true);
            String target(String::empty + "http://" + request.host + ":" +
                          config.getActiveInt("portNo"));
            PrintWriter out(connection->getFd(), kRequestWaitMs);
            HTTPResponse::movedPermanently(target).send(out);
            connection.reset();
            logger().trace("StatusServer", "Status-Request %d terminated", n);
        } catch (Exception *e) {
            std::unique_ptr<Exception> owned(e);
            logger().trace("StatusServer", "Exception: %s", String(e->message).c_str());
        }
    }
}
