// One burning-protocol connection: greeting, line reading, replies and the
// saved command lines.
#include "server/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/file.h"
#include "base/log.h"
#include "base/socket.h"
#include "base/stream.h"
#include "base/version.h"
#include "config/config.h"
#include "server/context.h"
#include "server/statistics.h"
#include "store/session.h"
#include "store/store.h"

namespace {

const char *const kProgram = "BSTserver";

// The format must take six ints with withSeconds and five without, from the year down. tm_year
// counts from 1900 and tm_mon from 0, hence the sums. localtime_r fills the tm given here, where
// localtime would share one among the threads.
void formatTime(time_t t, char *buffer, size_t size, const char *format, bool withSeconds) {
    struct tm tm;
    localtime_r(&t, &tm);
    if (withSeconds) {
        snprintf(buffer, size, format, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
    } else {
        snprintf(buffer, size, format, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min);
    }
}

String nowForLog() {
    char buf[64];
    formatTimeLog(time(nullptr), buf, sizeof buf);
    return String(buf);
}

}  // namespace

// The text has 14 digits, so the buffer needs 15 bytes; a smaller one cuts it. With fixed widths
// from year to second, names built from it, as in childLogPath(), sort by time.
void formatTimeCompact(time_t t, char *buffer, size_t size) {
    formatTime(t, buffer, size, "%4d%02d%02d%02d%02d%02d", true);
}

// Without seconds, two calls within the same minute give the same text. It needs 14 bytes with the
// final zero.
void formatTimeName(time_t t, char *buffer, size_t size) {
    formatTime(t, buffer, size, "%4d%02d%02d_%02d%02d", false);
}

void formatTimeLog(time_t t, char *buffer, size_t size) {
    formatTime(t, buffer, size, "%4d%02d%02d %02d:%02d:%02d", true);
}

// Counts the connection, sets up the link and sends the greeting. A client that is refused does
// not make it throw: quitRequested is set instead, run() returns at once and the destructor cleans
// up as after a normal connection.
Server::Server(int fd, ServerContext &ctx, TlsSession *session)
    : userName("unknown"),
      context(ctx),
      devices(ctx, *this),
      connectionStartTime(time(nullptr)),
      peerName("unknown"),
      clientUserName("unknown"),
      connectionNumber(0),
      clientSystemName("unknown"),
      clientSystemVersion("unknown"),
      clientUserId("unknown"),
      passwordHash("unknown") {
    resetOptions(options, ctx.config.settings().defaultSpeed);
    {
        String started = nowForLog();
        logger().log(2, String::empty + "Server::Server started " + started);
    }
    context.connectedCount.fetch_add(1);
    counted = true;
    // fetch_add returns the value before the addition in one step, so connections opened at the
    // same moment get different numbers. The queues and the job list know the connection by this
    // number.
    connectionNumber = context.connectionSerial.fetch_add(1);
    try {
        link = std::make_unique<ClientConnection>(fd, session);
        portLabel = connectionPortLabel(fd, session != nullptr);

        int peerPort = 0;
        std::string peer = peerAddressText(fd, &peerPort);
        if (!peer.empty()) {
            peerName = peer.c_str();
            logger().log(2, String::empty + "peerName <" + peerName + "> port = " + peerPort);
        }
        int on = 1;
        // Keepalive probes let the system notice a peer that vanished without closing. The
        // connection can do without them, so a failure is just logged.
        if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
            logger().log(1, String::empty + "setsockopt SO_KEEPALIVE: " + strerror(errno));
        }
        greet();
    } catch (...) {
        // A constructor that fails after counting must not leave the count
        // raised; the destructor does not run for a half-built object.
        context.connectedCount.fetch_sub(1);
        counted = false;
        // The failure may have come before composeGreeting() took the slot, so give() has to
        // accept one that was not taken. The destructor relies on the same for a refused client.
        context.slots.give(slot);
        throw;
    }
}

void Server::greet() {
    // One write for all of it: a client connecting waits for the last line,
    // and a send for each line costs it a round of the network per line.
    link->holdLines();
    try {
        composeGreeting();
    } catch (...) {
        // A greeting that failed halfway is not sent; the constructor's handler then takes back
        // the count and the slot.
        link->dropHeldLines();
        throw;
    }
    link->sendHeldLines();
}

// Announces what the configuration offers and ends with exactly one final reply, OK or ERR. With
// ERR it also sets quitRequested, so that run() reads no command.
void Server::composeGreeting() {
    // One snapshot for the whole greeting: a reload may publish meanwhile.
    const ConfigSnapshot &cfg = context.config.settings();
    link->sendLine("INFO", "%s %s", kProgram, kVersion);
    if (cfg.anonymousUse) link->sendLine("HINT", "anonymousUse");
    if (cfg.getActiveBoolean("audioCDSupport")) link->sendLine("HINT", "audioCDSupport");
    if (cfg.getActiveBoolean("cdrdao")) link->sendLine("HINT", "cdrdao");
    if (cfg.copySupport && cfg.readers.count > 0) link->sendLine("HINT", "copySupport");
    link->sendLine("HINT", "defaultSpeed %d", cfg.defaultSpeed);
    if (cfg.getActiveBoolean("DVDSupport")) link->sendLine("HINT", "DVDplusRWSupport");
    if (cfg.maxCopies > 1) link->sendLine("HINT", "maxCopies %d", cfg.maxCopies);
    link->sendLine("HINT", "maxSpeed %d", cfg.maxSpeed);
    if (cfg.MP3decoding) link->sendLine("HINT", "mp3");
    if (cfg.getActiveBoolean("overburnSupport")) link->sendLine("HINT", "overburnSupport");
    if (cfg.verify) link->sendLine("HINT", "verify");

    // The greeting file is optional. The "e" in the mode closes it on exec, so that a child
    // started meanwhile by another thread does not inherit it.
    if (FILE *greeting = fopen(context.config.greetingFile(), "re")) {
        char piece[1024];
        // A line longer than 1023 bytes is read in pieces and goes out as several INFO lines.
        // Sending through "%s" keeps a percent sign in the file from being taken for a format.
        while (fgets(piece, sizeof piece, greeting)) {
            piece[strcspn(piece, "\n")] = 0;
            link->sendLine("INFO", "%s", piece);
        }
        fclose(greeting);
    }

    link->commandStarted();
    int port = cfg.getActiveInt("portNo");
    // Tested before a slot is asked for, so that a connection refused for this reason does not use
    // one up.
    if (context.configError.load()) {
        char host[256] = "localhost";
        // One byte less than the array: the last byte stays 0, so a host name cut to fit is still
        // terminated.
        gethostname(host, sizeof host - 1);
        link->replyERR("server configuration error - see http://%s:%d/ for details", host, port);
        quitRequested = true;
    } else if (!context.slots.take(slot, link->descriptor(), cfg.maxOpenConnections)) {
        link->replyERR("%d users (the maximum) are already connected", cfg.maxOpenConnections);
        quitRequested = true;
    } else {
        link->replyOK("connected");
    }
}

Server::~Server() {
    // Before anything else: the descriptor closes once this returns.
    context.slots.give(slot);
    writeConnectLine(context.config, connectionFacts());
    // The session object goes first, so that it does not outlast the stored session removed below.
    delete currentSession;
    currentSession = nullptr;
    if (!registeredSessionName.empty()) {
        // A temporary session (anonymous or unnamed) does not outlive its
        // connection.
        if (Store *store = context.store()) {
            // An exception leaving a destructor would end the whole daemon. A failed removal is
            // therefore logged, and the rest of the cleanup still runs.
            try {
                store->removeSession(registeredSessionName.c_str());
            } catch (Exception *e) {
                std::unique_ptr<Exception> owned(e);
                logger().log(3, String::empty + "Server::~Server: " + e->message);
            }
        }
        registeredSessionName.clear();
    }
    if (projectFile) fclose(projectFile);
    projectFile = nullptr;
    link.reset();
    if (counted) context.connectedCount.fetch_sub(1);
    String ended = nowForLog();
    logger().log(2, String::empty + "Server::~Server terminated " + ended);
}

// Collected at the moment of the call: the destructor gets the user name and the byte count as
// they stand at the end of the connection.
ConnectionFacts Server::connectionFacts() const {
    return {connectionStartTime, userName.c_str(), bytesReceived, portLabel};
}

// Collected when a copy has ended. After a failure the burn jobs call readTOC() first, so that
// medium describes the disc as the failure left it.
JobFacts Server::jobFacts() const {
    JobFacts job;
    job.connectionStart = connectionStartTime;
    job.sessionStart = sessionStartTime;
    job.burnRequest = burnRequestTime;
    job.writerStart = writerStartTime;
    job.userName = userName.c_str();
    job.client = std::string(clientUserName.c_str()) + "@" + peerName.c_str();
    job.writer = writerIndex();
    job.reader = readerIndex();
    job.medium = medium;
    job.mediumOption = options.medium;
    return job;
}

// Tells the slot table, through run(), whether closing the connection would lose a login, a
// session, an open project file or a device. A device index counts from 0; a negative one means
// that none is held.
bool Server::holdsSomething() const {
    return loggedIn() || currentSession != nullptr || !registeredSessionName.empty() ||
           projectFile != nullptr || writerIndex() >= 0 || readerIndex() >= 0;
}

void Server::run() {
    while (!quitRequested) {
        readCommand();
        // Runs after every readCommand(), also one that returned before startCommand(), as for a
        // silent client or at the end of the input.
        context.slots.endCommand(slot, holdsSomething());
    }
}

void Server::readCommand() {
    // A silent client gives its slot back after idleTimeout seconds, and
    // one that never sends a command at all already after
    // firstCommandTimeout.
    const ConfigSnapshot &settings = context.config.settings();
    int idle = settings.idleTimeout;
    int first = settings.firstCommandTimeout;
    // With idle 600 and first 30, the wait is 30 seconds until the first line arrives and 600 from
    // then on. With idle 0 the first wait is still 30, and with first 0 the idle time holds from
    // the start.
    bool graceEnds = !commandSeen && first > 0 && (idle <= 0 || first < idle);
    int wait = graceEnds ? first : idle;
    switch (link->receive(wait)) {
        case ClientConnection::Receipt::kLine:
            break;
        case ClientConnection::Receipt::kSilent:
            if (graceEnds) {
                logger().log(2, String::empty + "Server::readCommand: no command within " + wait +
                                    " seconds of the greeting, closing");
            } else {
                logger().log(2, String::empty + "Server::readCommand: nothing received for " +
                                    wait + " seconds, closing");
            }
            quitRequested = true;
            return;
        case ClientConnection::Receipt::kEnded:
            quitRequested = true;
            return;
        // What arrived before the read error may be half a command, so it is not run.
        case ClientConnection::Receipt::kCutShort:
            logger().log(2, "Server::readCommand: line cut short by a read error, closing");
            quitRequested = true;
            return;
    }
    commandSeen = true;
    // Asked once the line is there and before it is looked at: the slot may have been taken away
    // while the connection was waiting for input.
    if (!context.slots.startCommand(slot)) {
        logger().log(2, "Server::readCommand: closed to make room, the line is not run");
        quitRequested = true;
        return;
    }
    ClientConnection::Framing framing = link->frame();
    if (framing != ClientConnection::Framing::kWhole) {
        // A line too long is not logged or saved: it may hold a password.
        if (framing == ClientConnection::Framing::kTooLong)
            logger().log(2, "Server::readCommand: command line too long, closing");
        link->commandStarted();
        link->replyERR(framing == ClientConnection::Framing::kTooLong
                           ? "command line too long"
                           : "command contains control-characters");
        // Nothing after the refused line is run as a command, because run() ends here.
        quitRequested = true;
        return;
    }
    // A command that fails is answered with ERR and the connection goes on to the next one, unless
    // quitRequested was set. Exceptions are thrown as pointers, so owned frees this one after the
    // reply and the log have used its message.
    try {
        execute();
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        link->replyERR("%s", e->message.c_str());
        logger().log(1, String::empty + "exception: " + e->message);
    }
}

void Server::toClient(const char *tag, const char *text) {
    link->toClient(tag, new String(text));
}

// Builds log directory/user/stamp.number, with 7 written as 007. The number goes up with each
// call, so that readATIP() and readTOC() within one job log to separate files. The stamp is the
// start of the connection, not of the child, which keeps a connection's logs together and in
// order.
void Server::childLogPath(char *buffer, size_t size) {
    char stamp[32];
    formatTimeCompact(connectionStartTime, stamp, sizeof stamp);
    childLogCounter++;
    snprintf(buffer, size, "%s/%s/%s.%03d", logger().logDir(), userName.c_str(), stamp,
             childLogCounter);
}
