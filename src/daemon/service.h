#pragma once

class HTTPRequest;
class PrintWriter;
class Socket;
struct ServerContext;

// The shared part of start-up: reload the configuration, start the status
// port and, when the configuration holds no error, create the objects all
// connections share.
void startService(ServerContext &context);
void createSharedObjects(ServerContext &context);

// Serves a browser's GET or HEAD on the protocol port with the pages of
// this daemon; throws when the file or template is missing.
void serveWebRequest(Socket &connection, HTTPRequest &request, PrintWriter &out,
                     ServerContext &context);
