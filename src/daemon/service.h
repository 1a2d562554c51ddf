#pragma once

struct ServerContext;

// The shared part of start-up: reload the configuration and, when it holds
// no error, create the objects all connections share.
void startService(ServerContext &context);
void createSharedObjects(ServerContext &context);
