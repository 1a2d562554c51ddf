#include "daemon/service.h"

#include <cstdlib>
#include <memory>

#include "base/exception.h"
#include "base/log.h"
#include "config/config.h"
#include "server/context.h"
#include "store/store.h"

void startService(ServerContext &context) {
    const char *path = getenv("PATH");
    logger().logRequest("PATH=%s", path ? path : "");
    context.config.reload();
    // Once, at start-up: the status pages list the sessions of earlier runs.
    context.status.loadSessionHistory();
    context.configError = context.config.pendingError() != nullptr;
    if (!context.configError) createSharedObjects(context);
}

void createSharedObjects(ServerContext &context) {
    try {
        context.configError = context.config.pendingError() != nullptr;
        Config &cfg = context.config;
        // Never deleted: connections may be waiting in them at any time.
        if (!context.readerQueue.load())
            context.readerQueue = new ServiceQueue(cfg.maxOpenConnections);
        if (!context.writerQueue.load())
            context.writerQueue = new ServiceQueue(cfg.maxOpenConnections);
        const char *writer = "";
        if (cfg.writerCount > 0) {
            writer =
                cfg.writerModel[0] && cfg.writerModel[0][0] ? cfg.writerModel[0] : cfg.writers[0];
        }
        logger().log(1, String::empty + "CD-writer used: \"" + writer + "\"");
        context.setAccounts(new Accounts(cfg.accountsFile()));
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
}
