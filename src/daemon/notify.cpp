// Readiness and status for the service manager, through libsystemd's
// sd_notify: the unit's Type=notify waits for READY=1, and "systemctl
// status" shows the STATUS= line.
#include "daemon/notify.h"

#include <systemd/sd-daemon.h>

#include <cstring>
#include <memory>
#include <mutex>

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
    const ConfigSnapshot &settings = cfg.settings();
    std::string line = counted(settings.writers.count, "writer");
    if (settings.copySupport && settings.readers.count > 0) {
        line += ", " + counted(settings.readers.count, "reader");
    }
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

namespace {

// What the service manager was told last; the hook of the reloads and the
// start-up take turns at it. Never destroyed: a connection thread may
// reload while the process exits.
struct Notice {
    std::mutex lock;
    bool ready = false;
    std::string last;
};
Notice &notice = *new Notice;

void send(const std::string &message) {
    int r = sd_notify(0, message.c_str());
    if (r < 0) logger().log(1, String::empty + "sd_notify failed: " + strerror(-r));
}

}  // namespace

void notifyReady(ServerContext &context) {
    // A reload from a status page (the one that repairs a configuration
    // error) changes the line: the service manager hears of it. Installed
    // before the line is made, so that no reload falls between the two.
    context.config.afterEachReload([&context] {
        std::string line = serviceStatusLine(context);
        std::lock_guard<std::mutex> hold(notice.lock);
        // Before READY=1 the line that goes with it is still to be made.
        if (!notice.ready || line == notice.last) return;
        notice.last = line;
        send("STATUS=" + line);
    });
    std::lock_guard<std::mutex> hold(notice.lock);
    notice.last = serviceStatusLine(context);
    notice.ready = true;
    send("READY=1\nSTATUS=" + notice.last);
}
