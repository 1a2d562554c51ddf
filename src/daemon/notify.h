// What the daemon tells a service manager (systemd, Type=notify): that it
// serves, and a status line with its drives or its configuration error.
#pragma once

#include <string>

struct ServerContext;

// "2 writers, 1 reader" or "1 writer, configuration error: ...".
std::string serviceStatusLine(ServerContext &context);

// Sends READY=1 and the status line, and the line again whenever a reload
// changes it; nothing without a service manager (no NOTIFY_SOCKET).
void notifyReady(ServerContext &context);
