#include "daemon/connection.h"

#include <memory>

#include "base/exception.h"
#include "base/log.h"
#include "base/socket.h"
#include "daemon/service.h"
#include "server/dvdplusrw.h"
#include "web/http.h"

BSTserver::BSTserver(Socket *s, ServerContext &ctx, int ms)
    : socket(s), context(ctx), silenceMs(ms) {}

BSTserver::~BSTserver() {
    delete socket;
}

void serveProtocol(int descriptor, ServerContext &context) {
    DVDplusRW server(descriptor, context);
    server.run();
}

void BSTserver::run() {
    try {
        if (socket->getInputStream().isReadable(silenceMs)) {
            HTTPServer http(socket, context);
            http.run();
        } else {
            serveProtocol(socket->getFd(), context);
        }
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        logger().log(1, String::empty + "Exception: " + e->message);
    }
    logger().trace("threads", "terminated");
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
