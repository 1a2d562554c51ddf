// Start-up of the shared service: the configuration reload, the status
// port, the objects every connection shares, and the pages that may start
// them later.
#include "daemon/service.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "base/exception.h"
#include "base/log.h"
#include "config/config.h"
#include "server/context.h"
#include "store/store.h"
#include "web/pages.h"
#include "web/status_server.h"
#include "web/status_tables.h"

namespace {

// The pages' shared state of each service context. Like the context, it is
// never destroyed: detached connection threads may serve pages while the
// process exits.
WebContext &webContextOf(ServerContext &context) {
    static std::mutex lock;
    static auto *contexts = new std::map<ServerContext *, WebContext *>();
    std::lock_guard<std::mutex> hold(lock);
    WebContext *&web = (*contexts)[&context];
    if (web == nullptr) {
        web = new WebContext(context.config, context, [&context] { createSharedObjects(context); });
        web->tables = new StatusPageTables(context.config, context);
    }
    return *web;
}

}  // namespace

void startService(ServerContext &context) {
    const char *path = getenv("PATH");
    logger().logRequest("PATH=%s", path ? path : "");
    context.config.reload();
    // Once, at start-up: the status pages list the sessions of earlier runs.
    context.status.loadSessionHistory();
    context.configError = context.config.pendingError() != nullptr;
    webContextOf(context);
    if (context.config.settings().statusPortNo != 0) {
        StatusServer::launch(context.config, context.config.settings().statusPortNo);
    }
    if (!context.configError) createSharedObjects(context);
}

void createSharedObjects(ServerContext &context) {
    bool error = context.config.pendingError() != nullptr;
    // Protocol clients are let in only once what they use exists: the flag
    // goes down at the end, never before the objects are made.
    if (error) context.configError = true;
    try {
        const ConfigSnapshot &cfg = context.config.settings();
        // Never deleted: connections may be waiting in them at any time.
        if (!context.readerQueue.load())
            context.readerQueue = new ServiceQueue(cfg.maxOpenConnections);
        if (!context.writerQueue.load())
            context.writerQueue = new ServiceQueue(cfg.maxOpenConnections);
        const char *writer = "";
        if (cfg.writers.count > 0) {
            writer = cfg.writers[0].model && cfg.writers[0].model[0] ? cfg.writers[0].model
                                                                     : cfg.writers[0].device;
        }
        logger().log(1, String::empty + "CD-writer used: \"" + writer + "\"");
        context.setAccounts(new Accounts(context.config.accountsFile()));
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        logger().log(1, String::empty + e->message);
    }
    // One store for the life of the process; a failed one leaves none, and
    // a later successful load tries again.
    if (context.store() == nullptr) {
        try {
            context.setStore(new Store(context.config, context.writerStatus));
        } catch (Exception *e) {
            std::unique_ptr<Exception> owned(e);
            logger().log(1, String::empty + e->message);
        }
    }
    context.configError = error;
}

void serveWebRequest(Socket &connection, HTTPRequest &request, PrintWriter &out,
                     ServerContext &context) {
    HTTPPages(webContextOf(context)).serveGet(connection, request, out);
}
