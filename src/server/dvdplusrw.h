// Every protocol connection is served by this subclass, which adds DVD+RW
// writing to the CD paths of Server.
#pragma once

#include "server/server.h"

class DVDplusRW : public Server {
  public:
    DVDplusRW(int descriptor, ServerContext &context) : Server(descriptor, context) {}

    bool forceInitialSession = false;
};
