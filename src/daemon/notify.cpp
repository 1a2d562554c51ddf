// Readiness and status for the service manager, through libsystemd's
// sd_notify: the unit's Type=notify waits for READY=1, and "systemctl
// status" shows the STATUS= line.
#include "daemon/notify.h"

#include <systemd/sd-daemon.h>

#include <cstring>
#include <memory>

#include "base/exception.h"
#include "base/log.h"
#include "config/config.h"
#include "server/context.h"

namespace {

std::string counted(int n, const char *what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

std::string serviceStatusLine(ServerContext &context) {
    Config &cfg = context.config;
    std::string line = counted(cfg.writerCount, "writer");
    if (cfg.copySupport && cfg.readerCount > 0) line += ", " + counted(cfg.readerCount, "reader");
    std::shared_ptr<Exception> error = cfg.pendingError();
    if (error != nullptr) {
        // One line: the status field shows nothing after a line end.
        std::string text = String(error->message).c_str();
        for (char &c : text) {
            if (c == '\n') c = ' ';
        }
        line += ", configuration error: " + text;
    }
    return line;
}

void notifyReady(ServerContext &context) {
    std::string message = "READY=1\nSTATUS=" + serviceStatusLine(context);
    int r = sd_notify(0, message.c_str());
    if (r < 0) logger().log(1, String::empty + "sd_notify failed: " + strerror(-r));
}
