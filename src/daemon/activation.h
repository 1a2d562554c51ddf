// A listening socket handed over by whoever started the daemon, the way a
// service manager's socket activation does (LISTEN_FDS, LISTEN_PID, fd 3).
#pragma once

#include <string>

// The first descriptor a service manager passes.
constexpr int kFirstInheritedFd = 3;

struct InheritedListener {
    // The listening socket to serve on, or -1 when none was handed over.
    int fd = -1;
    // Why it is taken or not, for the log once it is open.
    std::string note;
};

// Takes the socket named by LISTEN_FDS and LISTEN_PID when they are meant for
// this process and fd 3 is a listening IPv4 or IPv6 stream socket. The variables are
// removed either way, so that no child takes them for its own; descriptors
// handed over are closed on exec. Call before any fork.
InheritedListener takeInheritedListener();
