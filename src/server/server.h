// One burning-protocol connection: greeting, command loop and replies.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/queue.h"
#include "base/string.h"
#include "burn/options.h"

#include <string>

class PrintWriter;
class Session;
class Store;
struct ServerContext;

void formatTimeCompact(time_t t, char *buffer, size_t size);
void formatTimeName(time_t t, char *buffer, size_t size);
void formatTimeLog(time_t t, char *buffer, size_t size);

class Server : public ServiceWaiter {
  public:
    Server(int descriptor, ServerContext &context);
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    ~Server();

    void run();
    void readCommand();
    void execute();

    // Checks that the writer can write DVD+RW media; the DVD subclass knows.
    void checkDVDWriter();

    void sendLine(const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void replyOK(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void replyERR(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void toClient(const char *tag, String *text);
    void saveLineStr();
    // Tells the client its rank while it waits; any input from the client
    // cancels the wait.
    bool waitForService(ServiceQueue *queue, int slots) override;
    int queueNumber() const override { return connectionNumber; }
    void childLogPath(char *buffer, size_t size);

    int connectionNumber;
    int readerIndex = -1;
    int writerIndex = -1;
    time_t connectionStartTime;
    time_t sessionStartTime = 0;
    time_t burnRequestTime = 0;
    time_t writerStartTime = 0;
    int descriptor;
    FILE *inStream = nullptr;
    char lineStr[1024];
    int childLogCounter = 0;
    // Wide: a long connection may announce more than 2 GB in all.
    long long bytesReceived = 0;
    int openCommands = 0;
    bool silent = false;
    String peerName;
    String clientSystemName, clientSystemVersion;
    String clientUserId, clientUserName;
    String userName;
    String passwordHash;
    bool showCdrecord = false;
    bool showMkisofs = false;
    BurnOptions options;
    Session *currentSession = nullptr;
    // The session that is removed from the spool when the connection ends.
    std::string registeredSessionName;
    FILE *projectFile = nullptr;
    bool quitRequested = false;

    bool loggedIn() const { return !passwordHash.equals("unknown"); }

  protected:
    ServerContext &context;

  private:
    void sendFinal(const char *tag, const char *format, va_list ap);
    void writeLine(const char *tag, const char *text);
    void greet();
    void dispatch(const char *command, int n, std::string *args);
    void requireArgs(int n, int wanted);
    void requireLogin();
    void requireSession();
    Store &requireStore();
    void closeSession();
    void openSession(int n, std::string *args, bool isNew);
    void linkFile(const std::string &source, const std::string &target);
    void linkTrack(const std::string &source, const std::string &kind);
    void dropData(long long size);
    void notYet();
    void listDirectory(const std::string &directory);
    void listProjects();
    void saveProject(const std::string &name);
    void loadProject(const std::string &name);
    void login(const std::string &user, const std::string &maskedPassword);
    void setUser(int n, std::string *args);
    std::string projectPath(const std::string &name);

    PrintWriter *out = nullptr;
    bool counted = false;
};
