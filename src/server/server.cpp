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
// Message texts are cut to this many bytes before they are framed.
constexpr int kMessageBuffer = 8192;

// Formats a message cut as above. Most replies are short: they are formatted
// on the stack, and only a long one takes the full length from the heap, so
// that an idle connection's thread keeps few stack pages.
class Message {
  public:
    Message(const char *format, va_list ap) {
        va_list again;
        va_copy(again, ap);
        int n = vsnprintf(small, sizeof small, format, ap);
        if (n >= (int)sizeof small) {
            large.reset(new char[kMessageBuffer]);
            vsnprintf(large.get(), kMessageBuffer, format, again);
        }
        va_end(again);
    }
    const char *text() const { return large ? large.get() : small; }

  private:
    char small[512];
    std::unique_ptr<char[]> large;
};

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

// Any client can have its lines saved ("unknown command"): of the saved
// files only the newest `keep` stay, those of earlier runs counted too.
// Files of the same instant are ordered by their number.
void removeOldSavedLines(const std::string &dir, int keep) {
    struct Saved {
        struct timespec time;
        int number;
        std::string path;
    };
    std::vector<Saved> saved;
    std::unique_ptr<DIR, int (*)(DIR *)> listing(opendir(dir.c_str()), closedir);
    if (!listing) return;
    while (struct dirent *e = readdir(listing.get())) {
        int thread, number;
        char end;
        if (sscanf(e->d_name, "pid%d.%d%c", &thread, &number, &end) != 2) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        saved.push_back({st.st_mtim, number, path});
    }
    if ((int)saved.size() <= keep) return;
    auto older = [](const Saved &a, const Saved &b) {
        if (a.time.tv_sec != b.time.tv_sec) return a.time.tv_sec < b.time.tv_sec;
        if (a.time.tv_nsec != b.time.tv_nsec) return a.time.tv_nsec < b.time.tv_nsec;
        return a.number < b.number;
    };
    std::sort(saved.begin(), saved.end(), older);
    for (size_t i = 0; i + keep < saved.size(); i++) unlink(saved[i].path.c_str());
}

}  // namespace

void formatTimeCompact(time_t t, char *buffer, size_t size) {
    formatTime(t, buffer, size, "%4d%02d%02d%02d%02d%02d", true);
}

void formatTimeName(time_t t, char *buffer, size_t size) {
    formatTime(t, buffer, size, "%4d%02d%02d_%02d%02d", false);
}

void formatTimeLog(time_t t, char *buffer, size_t size) {
    formatTime(t, buffer, size, "%4d%02d%02d %02d:%02d:%02d", true);
}

Server::Server(int fd, ServerContext &ctx, TlsSession *session)
    : connectionNumber(0),
      connectionStartTime(time(nullptr)),
      descriptor(fd),
      tls(session),
      peerName("unknown"),
      clientSystemName("unknown"),
      clientSystemVersion("unknown"),
      clientUserId("unknown"),
      clientUserName("unknown"),
      userName("unknown"),
      passwordHash("unknown"),
      context(ctx) {
    memset(lineStr, 0, sizeof lineStr);
    resetOptions(options, ctx.config.settings().defaultSpeed);
    {
        String started = nowForLog();
        logger().log(2, String::empty + "Server::Server started " + started);
    }
    context.connectedCount.fetch_add(1);
    counted = true;
    connectionNumber = context.connectionSerial.fetch_add(1);
    try {
        // Neither the stream nor the writer takes a descriptor of its own:
        // the connection thread owns the one and outlives both, and an idle
        // connection so costs a single descriptor.
        if (descriptor < 0) throw new Exception("Server::Server: no connection");
        inStream = openReadStream(descriptor, tls);
        out = new PrintWriter(PrintWriter::borrowed, descriptor, tls);
        portLabel = connectionPortLabel(descriptor, tls != nullptr);

        int peerPort = 0;
        std::string peer = peerAddressText(descriptor, &peerPort);
        if (!peer.empty()) {
            peerName = peer.c_str();
            logger().log(2, String::empty + "peerName <" + peerName + "> port = " + peerPort);
        }
        int on = 1;
        if (setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
            logger().log(1, String::empty + "setsockopt SO_KEEPALIVE: " + strerror(errno));
        }
        greet();
    } catch (...) {
        // A constructor that fails after counting must not leave the count
        // raised; the destructor does not run for a half-built object.
        context.connectedCount.fetch_sub(1);
        counted = false;
        context.slots.give(slot);
        if (inStream) fclose(inStream);
        delete out;
        throw;
    }
}

void Server::greet() {
    // One write for all of it: a client connecting waits for the last line,
    // and a send for each line costs it a round of the network per line.
    heldLines.reset(new std::string());
    try {
        composeGreeting();
    } catch (...) {
        heldLines.reset();
        throw;
    }
    std::unique_ptr<std::string> lines(heldLines.release());
    if (out != nullptr && !lines->empty()) out->write(lines->data(), 0, (int)lines->size());
}

void Server::composeGreeting() {
    // One snapshot for the whole greeting: a reload may publish meanwhile.
    const ConfigSnapshot &cfg = context.config.settings();
    sendLine("INFO", "%s %s", kProgram, kVersion);
    if (cfg.anonymousUse) sendLine("HINT", "anonymousUse");
    if (cfg.getActiveBoolean("audioCDSupport")) sendLine("HINT", "audioCDSupport");
    if (cfg.getActiveBoolean("cdrdao")) sendLine("HINT", "cdrdao");
    if (cfg.copySupport && cfg.readerCount > 0) sendLine("HINT", "copySupport");
    sendLine("HINT", "defaultSpeed %d", cfg.defaultSpeed);
    if (cfg.getActiveBoolean("DVDSupport")) sendLine("HINT", "DVDplusRWSupport");
    if (cfg.maxCopies > 1) sendLine("HINT", "maxCopies %d", cfg.maxCopies);
    sendLine("HINT", "maxSpeed %d", cfg.maxSpeed);
    if (cfg.MP3decoding) sendLine("HINT", "mp3");
    if (cfg.getActiveBoolean("overburnSupport")) sendLine("HINT", "overburnSupport");
    if (cfg.verify) sendLine("HINT", "verify");

    if (FILE *greeting = fopen(context.config.greetingFile(), "re")) {
        char piece[1024];
        while (fgets(piece, sizeof piece, greeting)) {
            piece[strcspn(piece, "\n")] = 0;
            sendLine("INFO", "%s", piece);
        }
        fclose(greeting);
    }

    openCommands++;
    int port = cfg.getActiveInt("portNo");
    if (context.configError.load()) {
        char host[256] = "localhost";
        gethostname(host, sizeof host - 1);
        replyERR("server configuration error - see http://%s:%d/ for details", host, port);
        quitRequested = true;
    } else if (!context.slots.take(slot, descriptor, cfg.maxOpenConnections)) {
        replyERR("%d users (the maximum) are already connected", cfg.maxOpenConnections);
        quitRequested = true;
    } else {
        replyOK("connected");
    }
}

Server::~Server() {
    // Before anything else: the descriptor closes once this returns.
    context.slots.give(slot);
    writeConnectLine(*this);
    delete currentSession;
    currentSession = nullptr;
    if (!registeredSessionName.empty()) {
        // A temporary session (anonymous or unnamed) does not outlive its
        // connection.
        if (Store *store = context.store()) {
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
    delete out;
    out = nullptr;
    if (inStream) fclose(inStream);
    inStream = nullptr;
    if (counted) context.connectedCount.fetch_sub(1);
    String ended = nowForLog();
    logger().log(2, String::empty + "Server::~Server terminated " + ended);
}

bool Server::holdsSomething() const {
    return loggedIn() || currentSession != nullptr || !registeredSessionName.empty() ||
           projectFile != nullptr || writerIndex >= 0 || readerIndex >= 0;
}

void Server::run() {
    while (!quitRequested) {
        readCommand();
        context.slots.endCommand(slot, holdsSomething());
    }
}

void Server::readCommand() {
    // Cleared first so that no byte of an earlier, longer line (a password,
    // say) survives behind the terminator of this one.
    memset(lineStr, 0, sizeof lineStr);
    // A silent client gives its slot back after idleTimeout seconds, and
    // one that never sends a command at all already after
    // firstCommandTimeout.
    const ConfigSnapshot &settings = context.config.settings();
    int idle = settings.idleTimeout;
    int first = settings.firstCommandTimeout;
    bool graceEnds = !commandSeen && first > 0 && (idle <= 0 || first < idle);
    int wait = graceEnds ? first : idle;
    if (inStream != nullptr && wait > 0 && waitReadable(inStream, descriptor, wait, tls) == 0) {
        if (graceEnds) {
            logger().log(2, String::empty + "Server::readCommand: no command within " + wait +
                                " seconds of the greeting, closing");
        } else {
            logger().log(2, String::empty + "Server::readCommand: nothing received for " + wait +
                                " seconds, closing");
        }
        quitRequested = true;
        return;
    }
    if (inStream != nullptr) clearerr(inStream);
    if (inStream == nullptr || fgets(lineStr, sizeof lineStr, inStream) == nullptr) {
        logger().log(3, "fgets(..., inStream) == NULL");
        quitRequested = true;
        return;
    }
    // A read that failed in this line (the connection's receive time-out,
    // say) leaves it cut short: running what arrived could run another
    // command.
    if (ferror(inStream)) {
        logger().log(2, "Server::readCommand: line cut short by a read error, closing");
        quitRequested = true;
        return;
    }
    commandSeen = true;
    if (!context.slots.startCommand(slot)) {
        logger().log(2, "Server::readCommand: closed to make room, the line is not run");
        quitRequested = true;
        return;
    }
    size_t n = strcspn(lineStr, "\r\n");
    // Without its LF in the buffer the line goes on, unless its LF is the
    // very next byte (a line of exactly the longest length).
    bool ended = memchr(lineStr, '\n', sizeof lineStr - 1) != nullptr;
    bool tooLong = !ended && !feof(inStream) && !lineEndsHere();
    memset(lineStr + n, 0, sizeof lineStr - n);
    if (tooLong) {
        // No legal command is this long: what follows it (the data of an
        // upload, say) cannot be told from commands any more. Nothing of
        // it is logged or saved: it may hold a password.
        memset(lineStr, 0, sizeof lineStr);
        logger().log(2, "Server::readCommand: command line too long, closing");
        openCommands++;
        replyERR("command line too long");
        quitRequested = true;
        return;
    }
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)lineStr[i];
        if (c >= 1 && c <= 31) {
            openCommands++;
            replyERR("command contains control-characters");
            quitRequested = true;
            return;
        }
    }
    try {
        execute();
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        replyERR("%s", e->message.c_str());
        logger().log(1, String::empty + "exception: " + e->message);
    }
}

bool Server::lineEndsHere() {
    int c = getc(inStream);
    if (c == '\n' || c == EOF) return true;
    if (c != '\r' && c != 0) return false;
    // A CR or NUL ends the line's text: the rest up to the LF is dropped.
    while (c != EOF && c != '\n') c = getc(inStream);
    return true;
}

void Server::writeLine(const char *tag, const char *text) {
    if (out == nullptr) return;
    size_t cut = strcspn(text, "\n");
    String line;
    line + tag + " ";
    StringBuffer &b = line.getBuffer();
    for (size_t i = 0; i < cut; i++) b.append(text[i]);
    b.append('\n');
    if (heldLines) {
        std::vector<char> bytes(b.length() + 1);
        b.copyTo(bytes.data());
        heldLines->append(bytes.data(), b.length());
        return;
    }
    out->print(line);
}

void Server::sendLine(const char *tag, const char *format, ...) {
    if (silent) return;
    if (strcmp(tag, "CDRECORD") == 0 && !showCdrecord) return;
    if (strcmp(tag, "MKISOFS") == 0 && !showMkisofs) return;
    va_list ap;
    va_start(ap, format);
    Message text(format, ap);
    va_end(ap);
    writeLine(tag, text.text());
}

void Server::sendFinal(const char *tag, const char *format, va_list ap) {
    if (silent) return;
    if (openCommands <= 0) {
        logger().log(3, String::empty + "error: openCommands = " + openCommands);
        return;
    }
    Message text(format, ap);
    openCommands--;
    writeLine(tag, text.text());
}

void Server::replyOK(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    sendFinal("OK", format, ap);
    va_end(ap);
}

void Server::replyERR(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    sendFinal("ERR", format, ap);
    va_end(ap);
}

void Server::toClient(const char *tag, String *text) {
    std::unique_ptr<String> owned(text);
    if (silent || text == nullptr) return;
    if (strcmp(tag, "CDRECORD") == 0 && !showCdrecord) return;
    if (strcmp(tag, "MKISOFS") == 0 && !showMkisofs) return;
    if (text->indexOf("\n") >= 0) {
        logger().log(1, "Server::toClient: str contains \\n");
        return;
    }
    writeLine(tag, text->c_str());
}

void Server::toClient(const char *tag, const char *text) {
    toClient(tag, new String(text));
}

void Server::saveLineStr() {
    // One writer at a time, so that the count of kept files is exact.
    static std::mutex saving;
    std::lock_guard<std::mutex> lock(saving);
    char path[2048];
    int number = context.lineStrCounter.fetch_add(1);
    snprintf(path, sizeof path, "%s/lineStr/pid%04d.%03d", logger().logDir(),
             (int)(syscall(SYS_gettid) % 100000), number);
    makeParentDirs(path);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        logger().log(3, "saveLineStr(): cannot save lineStr");
        return;
    }
    // The buffer as far as the line needs it, and never less than the
    // 1024 bytes of the saved-line format.
    size_t size = std::max(kSavedLineBytes, strnlen(lineStr, sizeof lineStr - 1) + 1);
    ssize_t n = ::write(fd, lineStr, size);
    if (n != (ssize_t)size) logger().log(3, "saveLineStr(): n != sizeof lineStr");
    ::close(fd);
    removeOldSavedLines(std::string(logger().logDir()) + "/lineStr", kSavedLines);
}

void Server::childLogPath(char *buffer, size_t size) {
    char stamp[32];
    formatTimeCompact(connectionStartTime, stamp, sizeof stamp);
    childLogCounter++;
    snprintf(buffer, size, "%s/%s/%s.%03d", logger().logDir(), userName.c_str(), stamp,
             childLogCounter);
}
