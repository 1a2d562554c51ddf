// The command dispatcher: splitting, decoding, masking, gates and the
// command table of the burning protocol.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/file.h"
#include "base/log.h"
#include "base/socket.h"
#include "base/stream.h"
#include "config/config.h"
#include "server/accounts.h"
#include "server/context.h"
#include "server/names.h"
#include "server/server.h"
#include "store/audio_header.h"
#include "store/session.h"
#include "store/store.h"

namespace {

constexpr int kMaxWords = 5;
// What the log and saved lines show in place of a password.
constexpr const char *kHiddenPassword = "*****";

bool is(const char *word, const char *name) {
    return strcasecmp(word, name) == 0;
}

std::string stripTrailingSlashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// "%d" as sscanf reads it, the whole word or a prefix; false when no number.
bool scanInt(const std::string &text, const char *format, int *value) {
    return sscanf(text.c_str(), format, value) == 1;
}

// A data size read like "%d", but one that cannot be negative or overflow:
// a wrapped size would leave the announced data to be read as commands.
bool scanSize(const std::string &text, int *size) {
    const char *p = text.c_str();
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(p, &end, 10);
    if (end == p || errno == ERANGE || v < 0 || v > INT_MAX) return false;
    *size = (int)v;
    return true;
}

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

struct DirCloser {
    void operator()(DIR *d) const {
        if (d) closedir(d);
    }
};

// The " MP3 123"-style media info of a listed audio file; empty otherwise.
std::string mediaInfo(const std::string &name, const std::string &path) {
    auto endsWith = [&](const char *a, const char *b) {
        size_t n = strlen(a);
        return name.size() >= n && (name.compare(name.size() - n, n, a) == 0 ||
                                    name.compare(name.size() - n, n, b) == 0);
    };
    const char *label = nullptr;
    AudioKind kind;
    AudioInfo info;
    try {
        if (endsWith(".mp3", ".MP3")) {
            label = "MP3";
            kind = AudioKind::MP3;
            readMP3Header(info, path.c_str());
        } else if (endsWith(".ogg", ".OGG")) {
            label = "OGG";
            kind = AudioKind::Ogg;
            readOggHeader(info, path.c_str());
        } else if (endsWith(".wav", ".WAV")) {
            label = "WAV";
            kind = AudioKind::WAV;
            readWAVHeader(info, path.c_str());
        } else {
            return "";
        }
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        return "";
    }
    return std::string(" ") + label + " " + std::to_string(playingSeconds(info, kind));
}

}  // namespace

// One command line as its handler sees it: the command word as sent, the
// arguments, and the numbers among them as the command's types read them.
struct Server::CommandCall {
    const char *word;
    int count;
    std::string *args;
    // numbers[i]: args[i] read as its type letter says ('s', 'o', 'd').
    int numbers[kMaxWords - 1];
};

// One command of the protocol: its word, its arguments, what it needs, and
// its handler. Before the handler runs, the rules are checked in this order:
// the number of arguments, the numbers among them, the login, the open
// session, then the names in argument order.
struct Server::Command {
    const char *word;
    int minArgs, maxArgs;
    // The error for another number of arguments; null: "error in command".
    const char *countError;
    // One letter per argument: 's' a data size, 'o' an octal mode, 'd' a
    // decimal number, 'p' a path that passes checkName, 'f' a file of the
    // session (checkFileName), '-' any text. Missing letters are '-'.
    const char *types;
    unsigned needs;
    void (*run)(Server &s, const CommandCall &c);
};

namespace {

// What a command needs; kOpen: it passes the anonymous-use gate.
enum : unsigned { kOpen = 1, kLogin = 2, kSession = 4 };
constexpr int kAny = kMaxWords - 1;

}  // namespace

void Server::requireLogin() {
    if (!loggedIn()) throw new Exception("Not logged in.");
}

void Server::requireSession() {
    if (currentSession == nullptr) throw new Exception("no open session");
}

Store &Server::requireStore() {
    Store *store = context.store();
    if (store == nullptr) throw new Exception("store not available");
    return *store;
}

void Server::closeSession() {
    delete currentSession;
    currentSession = nullptr;
}

long long Server::takePendingData() {
    long long size = pendingData;
    pendingData = -1;
    return size;
}

namespace {

// Every word that may be a password is kept out of the line that is logged
// and saved, also on a line with the wrong number of arguments: a password
// with a blank in it makes two words, and a lone argument of "login" may be
// the password. Not even a hash of it is logged.
int firstSecretWord(const char *command, int n, int count) {
    if (is(command, "changePassword")) return 1;
    if (is(command, "login")) return n == 1 ? 1 : 2;
    return count;
}

}  // namespace

void Server::maskSecrets(const std::string *words, int count, int firstSecret) {
    // The bytes behind the line are cleared so that nothing of the clear
    // line survives in it.
    std::string rebuilt;
    for (int i = 0; i < count; i++) {
        if (i > 0) rebuilt += ' ';
        rebuilt += i >= firstSecret ? kHiddenPassword : words[i];
    }
    link->replaceLine(rebuilt);
}

// An upload's data follows its line whatever becomes of the command: once
// the size is known, the bytes are read and dropped on every path that does
// not hand them to the session, so that they are never run.
void Server::expectData(const Command *found, const char *command, int n, const std::string *args) {
    const char *sizeType = found ? strchr(found->types, 's') : nullptr;
    int sizeAt = sizeType ? (int)(sizeType - found->types) : -1;
    int size;
    pendingData = -1;
    if (sizeAt >= 0 && n >= found->minArgs && n <= found->maxArgs && sizeAt < n &&
        scanSize(args[sizeAt], &size)) {
        pendingData = size;
        bytesReceived += size;
        context.bytesReceived += size;
    } else if (sizeAt >= 0) {
        // Data follows, of a size nobody knows: none of what comes next can
        // be told from commands. The command fails, then the connection
        // ends.
        logger().log(2, String::empty + "Server::execute: " + command + " without a size, closing");
        quitRequested = true;
    }
}

void Server::execute() {
    link->commandStarted();
    Config &cfg = context.config;

    // A recorded command is kept as sent: the decoded words lose where a
    // name with a blank or an escape ends.
    std::string sent = link->line();
    std::string words[kMaxWords];
    bool useUTF8 = cfg.getActiveBoolean("useUTF8");
    int count = splitCommandLine(link->line(), words, kMaxWords, options.protocol, useUTF8,
                                 &escapedControls);
    int n = count > 0 ? count - 1 : 0;

    const char *command = count > 0 ? words[0].c_str() : "";
    int firstSecret = firstSecretWord(command, n, count);
    // The clear words reach only the handler and are wiped after it.
    struct Wiper {
        std::string *words;
        int from, to;
        ~Wiper() {
            for (int i = from; i < to; i++) explicit_bzero(words[i].data(), words[i].size());
        }
    } wiper{words, firstSecret, count};
    maskSecrets(words, count, firstSecret);

    int level = (strncasecmp(command, "putFile", 7) == 0 || is(command, "mkdir")) ? 4 : 3;
    logger().log(level, String::empty + "command: <" + link->line() + ">");

    const Command *found = findCommand(command);
    expectData(found, command, n, words + 1);
    try {
        gateAndDispatch(found, command, n, words + 1, sent);
    } catch (Exception *) {
        link->dropData(takePendingData());
        throw;
    }
    link->dropData(takePendingData());
}

void Server::gateAndDispatch(const Command *found, const char *command, int n, std::string *args,
                             const std::string &sent) {
    if (!loggedIn() && !context.config.settings().anonymousUse &&
        !(found && (found->needs & kOpen)))
        throw new Exception("Anonymous use is not permitted.");

    if (projectFile) {
        static const char *const recorded[] = {"add", "mkdir", "mv", "rm", "type"};
        for (const char *r : recorded) {
            if (is(command, r)) {
                fprintf(projectFile, "%s\n", sent.c_str());
                fflush(projectFile);
                link->replyOK("%s", "");
                return;
            }
        }
        if (!is(command, "list")) {
            fclose(projectFile);
            projectFile = nullptr;
        }
    }

    if (*command == 0) throw new Exception("empty command");
    if (found == nullptr) {
        link->saveLine(context.lineStrCounter.fetch_add(1));
        throw new Exception("unknown command");
    }
    runCommand(*found, command, n, args);
}

// The handlers of the commands, one each; what a handler is given has been
// checked by runCommand (count, numbers, login, session, names).
struct Server::Commands {
    using C = const CommandCall &;

    static void ok(Server &s, C) { s.link->replyOK("%s", ""); }

    static void blank(Server &s, C) { s.numberedJob("blank", &Server::blankJob); }

    static void burnCopy(Server &s, C) {
        Config &cfg = s.context.config;
        if (!cfg.settings().copySupport || cfg.settings().readers.count == 0)
            throw new Exception("not supported");
        s.numberedJob("copy", &Server::burnCopyJob);
    }

    static void burnSession(Server &s, C c) {
        if (strstr(s.link->line(), "multi")) s.options.closeCD = false;
        if (strstr(s.link->line(), "offline")) s.options.burnOffline = true;
        if (c.count == 1 && is(c.args[0].c_str(), "--reserveWriterOffline")) {
            s.link->replyOK("reserving and burning offline");
            s.link->setSilent(true);
            s.options.burnOffline = true;
        }
        // The session is closed after the job, whether it succeeded or not.
        struct Closer {
            Server &s;
            ~Closer() { s.closeSession(); }
        } closer{s};
        s.numberedJob("burn", &Server::burnSessionJob);
    }

    static void changePassword(Server &s, C c) {
        const std::string &password = c.args[0];
        Accounts *accounts = s.context.accounts();
        if (!accounts) throw new Exception("no accounts available");
        accounts->changePassword(s.userName.c_str(), password.c_str());
        s.link->replyOK("%s", "");
    }

    static void closeSession(Server &s, C) {
        s.closeSession();
        s.link->replyOK("%s", "");
    }

    static void getSessionInfo(Server &s, C c) {
        // Its count error names the command as the client wrote it.
        if (c.count != 1) throw new Exception(String::empty + "in command " + c.word);
        const std::string &session = c.args[0];
        int files, tracks;
        long long kbytes;
        s.requireStore().getSessionInfo(s.userName.c_str(), session.c_str(), files, tracks, kbytes);
        s.link->sendLine("HINT", "files %d", files);
        s.link->sendLine("HINT", "tracks %d", tracks);
        s.link->replyOK("%s", "");
    }

    static void linkFile(Server &s, C c) { s.linkFile(c.args[0], c.args[1]); }
    static void linkTrack(Server &s, C c) { s.linkTrack(c.args[0], c.args[1]); }
    static void list(Server &s, C c) { s.listDirectory(c.args[0]); }
    static void listProjects(Server &s, C) { s.listProjects(); }

    static void listSessions(Server &s, C) {
        std::vector<std::string> names;
        s.requireStore().listSessions(s.userName.c_str(), names, 100);
        for (const std::string &name : names) s.link->sendLine("HINT", "%s", name.c_str());
        s.link->replyOK("%s", "");
    }

    static void loadProject(Server &s, C c) { s.loadProject(c.args[0]); }
    static void login(Server &s, C c) { s.login(c.args[0], c.args[1]); }

    // The mode and time are read after the name has been checked.
    static void mkdir(Server &s, C c) {
        const std::string &name = c.args[0];
        int mode, mtime;
        if (!scanInt(c.args[1], "%o", &mode) || !scanInt(c.args[2], "%d", &mtime))
            throw new Exception("error in command");
        s.currentSession->mkdir(name.c_str(), mode, mtime);
        s.link->replyOK("directory created");
    }

    static void newAccount(Server &s, C c) {
        const std::string &user = c.args[0], &address = c.args[1];
        Accounts *accounts = s.context.accounts();
        if (!accounts) throw new Exception("no accounts available");
        // The "_" that stands for a control character in names would make
        // another address, one nobody gave.
        if (s.escapedControls & (1u << 2)) throw new Exception("invalid e-mail address");
        accounts->newAccount(user.c_str(), address.c_str());
        s.link->replyOK("added");
    }

    static void newSession(Server &s, C c) { s.openSession(c.count, c.args, true); }
    static void openSession(Server &s, C c) { s.openSession(c.count, c.args, false); }

    static void putFile(Server &s, C c) {
        const std::string &name = c.args[0];
        int size = c.numbers[1], mode = c.numbers[2], mtime = c.numbers[3];
        // The session reads the data from here on, and drops what it refuses.
        s.takePendingData();
        s.currentSession->putFile(s.link->input(), name.c_str(), size, mode, mtime);
        s.link->replyOK("file stored");
    }

    static void putFileContinue(Server &s, C c) {
        int size = c.numbers[0];
        s.takePendingData();
        s.currentSession->putFileContinue(s.link->input(), size);
        s.link->replyOK("file continued");
    }

    static void putFileEnd(Server &s, C c) {
        int mode = c.numbers[0], mtime = c.numbers[1];
        s.currentSession->putFileEnd(mode, mtime);
        s.link->replyOK("file closed");
    }

    static void putFileStart(Server &s, C c) {
        const std::string &name = c.args[0];
        s.currentSession->putFileStart(name.c_str());
        s.link->replyOK("file created");
    }

    static void putTrack(Server &s, C c) {
        const char *kind = c.args[0].c_str();
        int size = c.numbers[1];
        bool audio = is(kind, "wav") || is(kind, "mp3") || is(kind, "ogg");
        if (audio && !s.context.config.getActiveBoolean("audioCDSupport"))
            throw new Exception("no audio CD support");
        // A track that cannot start leaves its data to the command layer.
        if (strcmp(kind, "continue") != 0) s.currentSession->newTrack(kind, true);
        s.takePendingData();
        s.currentSession->putTrackData(s.link->input(), size);
        s.link->replyOK("file stored");
    }

    static void quit(Server &s, C) {
        logger().log(3, "connection terminated by client");
        s.link->replyOK("%s", "");
        s.quitRequested = true;
    }

    static void remove(Server &s, C c) {
        const std::string &name = c.args[0];
        s.currentSession->remove(name.c_str());
        s.link->replyOK("file removed");
    }

    static void resetOptions(Server &s, C) {
        ::resetOptions(s.options, s.context.config.settings().defaultSpeed);
        s.link->replyOK("%s", "");
    }

    static void saveProject(Server &s, C c) { s.saveProject(c.args[0]); }

    static void setBootImage(Server &s, C c) {
        const std::string &path = c.args[0];
        size_t start = path.find_first_not_of('/');
        s.options.bootImage = start == std::string::npos ? "" : path.substr(start);
        s.options.hasBootImage = true;
        s.link->replyOK("%s", "");
    }

    // A wrong argument is answered, not thrown: the option stays as it was.
    static void setCopies(Server &s, C c) {
        int copies;
        if (c.count == 1 && scanInt(c.args[0], "%d", &copies) && copies >= 1 &&
            copies <= s.context.config.settings().maxCopies) {
            s.options.copies = copies;
            s.link->replyOK("%s", "");
        } else {
            s.link->replyERR("missing or invalid argument");
        }
    }

    static void setMedium(Server &s, C c) {
        const char *medium = c.args[0].c_str();
        if (is(medium, "DVD+RW")) {
            s.checkDVDWriter();
            s.options.medium = kMediumDVDplusRW;
        } else if (is(medium, "DVD+R")) {
            s.checkDVDWriter();
            s.options.medium = kMediumDVDplusR;
        } else if (is(medium, "BD-R")) {
            s.checkBDWriter();
            s.options.medium = kMediumBDR;
        } else if (is(medium, "BD-RE")) {
            s.checkBDWriter();
            s.options.medium = kMediumBDRE;
        } else {
            s.options.medium = kMediumCDR;
        }
        s.link->replyOK("%s", "");
    }

    static void setProtocol(Server &s, C c) {
        int protocol;
        char rest;
        if (sscanf(c.args[0].c_str(), "%d%c", &protocol, &rest) != 1)
            throw new Exception("invalid");
        s.options.protocol = protocol;
        if (protocol > 1) {
            s.link->setShowCdrecord(true);
            s.link->setShowMkisofs(true);
        }
        s.link->replyOK("%s", "");
    }

    // As setCopies, a wrong argument is answered.
    static void setSpeed(Server &s, C c) {
        Config &cfg = s.context.config;
        int speed;
        if (c.count == 1 && scanInt(c.args[0], "%d", &speed) && speed >= 1 && speed <= 50) {
            s.options.speed = speed < cfg.settings().maxSpeed ? speed : cfg.settings().maxSpeed;
            s.link->replyOK("%s", "");
        } else {
            s.link->replyERR("missing or invalid argument");
        }
    }

    static void setVerify(Server &s, C) {
        if (!s.context.config.settings().verify) {
            s.link->replyERR("not supported");
        } else {
            s.setFlag(s.options.verify);
        }
    }

    static void setVolumeID(Server &s, C c) {
        const std::string &id = c.args[0];
        s.options.volumeID = id.substr(0, 32);
        s.options.hasVolumeID = true;
        s.link->replyOK("%s", "");
    }

    static void system(Server &s, C c) {
        if (c.count >= 1) s.clientSystemName = c.args[0].c_str();
        if (c.count >= 2) s.clientSystemVersion = c.args[1].c_str();
        s.link->replyOK("%s", "");
    }

    static void user(Server &s, C c) { s.setUser(c.count, c.args); }

    // The options that a command without arguments sets.
    template <bool BurnOptions::*flag>
    static void setOption(Server &s, C) {
        s.setFlag(s.options.*flag);
    }
    template <void (ClientConnection::*show)(bool)>
    static void setShow(Server &s, C) {
        (s.link.get()->*show)(true);
        s.link->replyOK("%s", "");
    }
};

const Server::Command *Server::findCommand(const char *word) {
    using H = Commands;
    using O = BurnOptions;
    // clang-format off
    static const Command table[] = {
        // word              min max   count error                        types   needs     handler
        {"blank",             0, kAny, nullptr,                            "",     0,        H::blank},
        {"burnCopy",          0, kAny, nullptr,                            "",     0,        H::burnCopy},
        {"burnSession",       0, kAny, nullptr,                            "",     kSession, H::burnSession},
        {"changePassword",    1, 1,    nullptr,                            "-",    kLogin,   H::changePassword},
        {"client",            0, kAny, nullptr,                            "",     kOpen,    H::ok},
        {"closeSession",      0, kAny, nullptr,                            "",     0,        H::closeSession},
        {"getSessionInfo",    0, kAny, nullptr,                            "",     0,        H::getSessionInfo},
        {"linkFile",          2, 2,    nullptr,                            "pf",   kSession, H::linkFile},
        {"linkTrack",         2, 2,    nullptr,                            "p-",   kSession, H::linkTrack},
        {"list",              1, 1,    nullptr,                            "p",    0,        H::list},
        {"listProjects",      0, 0,    nullptr,                            "",     0,        H::listProjects},
        {"listSessions",      0, kAny, nullptr,                            "",     0,        H::listSessions},
        {"loadProject",       1, 1,    nullptr,                            "p",    kLogin,   H::loadProject},
        {"login",             2, 2,    nullptr,                            "--",   kOpen,    H::login},
        {"mkdir",             3, 3,    nullptr,                            "f--",  kSession, H::mkdir},
        {"newAccount",        2, 2,    nullptr,                            "--",   kOpen,    H::newAccount},
        {"newSession",        0, 1,    nullptr,                            "-",    0,        H::newSession},
        {"openSession",       0, 1,    nullptr,                            "-",    0,        H::openSession},
        {"noop",              0, kAny, nullptr,                            "",     0,        H::ok},
        {"putFile",           4, 4,    nullptr,                            "fsod", kSession, H::putFile},
        {"putFileContinue",   1, 1,    nullptr,                            "s",    kSession, H::putFileContinue},
        {"putFileEnd",        2, 2,    nullptr,                            "od",   kSession, H::putFileEnd},
        {"putFileStart",      1, 1,    nullptr,                            "f",    kSession, H::putFileStart},
        {"putTrack",          2, 2,    nullptr,                            "-s",   kSession, H::putTrack},
        {"quit",              0, kAny, nullptr,                            "",     0,        H::quit},
        {"remove",            1, 1,    nullptr,                            "f",    kSession, H::remove},
        {"resetOptions",      0, kAny, nullptr,                            "",     0,        H::resetOptions},
        {"saveProject",       1, 1,    nullptr,                            "p",    kLogin,   H::saveProject},
        {"setBlankTOC",       0, kAny, nullptr,                            "",     0,        H::setOption<&O::blankTOC>},
        {"setBootImage",      1, 1,    "setBootImage <filename>",          "p",    0,        H::setBootImage},
        {"setBurnOffline",    0, kAny, nullptr,                            "",     0,        H::setOption<&O::burnOffline>},
        {"setCloseCD",        0, kAny, nullptr,                            "",     0,        H::setOption<&O::closeCD>},
        {"setCopies",         0, kAny, nullptr,                            "",     0,        H::setCopies},
        {"setDAO",            0, kAny, nullptr,                            "",     0,        H::setOption<&O::dao>},
        {"setDVDVideo",       0, kAny, nullptr,                            "",     0,        H::setOption<&O::dvdVideo>},
        {"setFormat",         0, kAny, nullptr,                            "",     0,        H::setOption<&O::format>},
        {"setHFS",            0, kAny, nullptr,                            "",     0,        H::setOption<&O::hfs>},
        {"setHideContents",   0, kAny, nullptr,                            "",     0,        H::setOption<&O::hideContents>},
        {"setJoliet",         0, kAny, nullptr,                            "",     0,        H::setOption<&O::joliet>},
        {"setLaserOff",       0, kAny, nullptr,                            "",     0,        H::setOption<&O::laserOff>},
        {"setMedium",         1, 1,    "setMedium [CD-R | DVD+RW | DVD+R]", "-",    0,        H::setMedium},
        {"setOverburn",       0, kAny, nullptr,                            "",     0,        H::setOption<&O::overburn>},
        {"setProtocol",       1, 1,    "invalid",                          "-",    kOpen,    H::setProtocol},
        {"setRockRidge",      0, kAny, nullptr,                            "",     0,        H::setOption<&O::rockRidge>},
        {"setShowCdrecord",   0, kAny, nullptr,                            "",     0,        H::setShow<&ClientConnection::setShowCdrecord>},
        {"setShowMkisofs",    0, kAny, nullptr,                            "",     0,        H::setShow<&ClientConnection::setShowMkisofs>},
        {"setSpeed",          0, kAny, nullptr,                            "",     0,        H::setSpeed},
        {"setVerify",         0, kAny, nullptr,                            "",     0,        H::setVerify},
        {"setVolumeID",       1, 1,    "setVolumeID <ID>",                 "-",    0,        H::setVolumeID},
        {"system",            0, kAny, nullptr,                            "",     kOpen,    H::system},
        {"user",              0, kAny, nullptr,                            "",     kOpen,    H::user},
        {"vm",                0, kAny, nullptr,                            "",     kOpen,    H::ok},
        {"setWarnIfNotEmpty", 0, kAny, nullptr,                            "",     0,        H::setOption<&O::warnIfNotEmpty>},
    };
    // clang-format on
    for (const Command &command : table) {
        if (is(word, command.word)) return &command;
    }
    return nullptr;
}

void Server::setFlag(bool &flag) {
    flag = true;
    link->replyOK("%s", "");
}

void Server::runCommand(const Command &command, const char *word, int n, std::string *a) {
    if (n < command.minArgs || n > command.maxArgs)
        throw new Exception("%s", command.countError ? command.countError : "error in command");
    CommandCall call{word, n, a, {}};
    size_t typed = strlen(command.types);
    auto type = [&](int i) { return (size_t)i < typed ? command.types[i] : '-'; };
    for (int i = 0; i < n; i++) {
        bool ok = true;
        if (type(i) == 's') ok = scanSize(a[i], &call.numbers[i]);
        if (type(i) == 'o') ok = scanInt(a[i], "%o", &call.numbers[i]);
        if (type(i) == 'd') ok = scanInt(a[i], "%d", &call.numbers[i]);
        if (!ok) throw new Exception("error in command");
    }
    if (command.needs & kLogin) requireLogin();
    if (command.needs & kSession) requireSession();
    for (int i = 0; i < n; i++) {
        if (type(i) == 'p') checkName(a[i].c_str());
        if (type(i) == 'f') checkFileName(a[i].c_str());
    }
    command.run(*this, call);
}

void Server::checkDVDWriter() {}

void Server::checkBDWriter() {
    throw new Exception("Invalid medium!");
}

namespace {

// The user name as the failure line shows it: printable, and short enough
// that the line stays one a ban filter reads whole.
std::string shownUser(const std::string &user) {
    std::string shown = user.substr(0, 64);
    for (char &c : shown) {
        if ((unsigned char)c < ' ' || (unsigned char)c >= 127) c = '?';
    }
    return shown;
}

}  // namespace

void Server::login(const std::string &user, const std::string &password) {
    if (options.protocol > 2) {
        // Every attempt waits for its turn, also a correct one: a guesser
        // must not learn from the speed of the reply which guess was right.
        LoginThrottle &throttle = context.loginThrottle;
        int firstDelay = context.config.settings().loginFailureDelay;
        std::string peer = peerName.c_str();
        std::this_thread::sleep_until(throttle.turn(peer, firstDelay));
        std::string stored;
        try {
            Accounts *accounts = context.accounts();
            if (!accounts) throw new Exception("Unknown user.");
            stored = accounts->login(user.c_str(), password.c_str());
        } catch (Exception *e) {
            // One stable line per failure, the address before anything the
            // client chose, numbered so that the log never folds two into
            // one: what a ban tool counts.
            int failures = throttle.failed(peer, firstDelay);
            logger().log(1, String::empty + "login failed from " + peer.c_str() + ", failure " +
                                failures + ", user " + shownUser(user).c_str() + ": " + e->message);
            throw;
        }
        throttle.succeeded(peer);
        userName = user.c_str();
        passwordHash = stored.c_str();
    }
    link->replyOK("LOGIN completed");
}

void Server::setUser(int n, std::string *a) {
    if (n >= 1 && !is(a[0].c_str(), "noID")) clientUserId = a[0].c_str();
    if (n >= 2) clientUserName = a[1].c_str();
    if (userName.equals("unknown")) {
        std::string id = clientUserId.c_str();
        std::string name = std::string(clientSystemName.c_str()) + "-";
        if (id != "unknown") name += id + "-";
        name += clientUserName.c_str();
        if (name.size() > 1023) name.resize(1023);
        for (char &ch : name) {
            if (ch == '/') ch = '_';
        }
        userName = name.c_str();
    }
    link->replyOK("%s", "");
}

void Server::listDirectory(const std::string &directory) {
    Config &cfg = context.config;
    std::string path =
        stripTrailingSlashes(std::string(cfg.getActiveText("exportDir")) + "/" + directory);
    std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
    if (!dir) throw new Exception("not a directory");
    while (struct dirent *e = readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string full = path + "/" + name;
        struct stat st;
        bool isDir = false;
        long long size = 0;
        if (stat(full.c_str(), &st) == 0) {
            isDir = S_ISDIR(st.st_mode);
            size = st.st_size;
        }
        const char *type = isDir ? "d" : "f";
        std::string info = isDir ? "" : mediaInfo(name, full);
        link->sendLine("HINT", "%s %lld %s%s", type, size, encodeName(name).c_str(), info.c_str());
    }
    link->replyOK("list done");
}

int Server::openUserDirectory(bool create) {
    Config &cfg = context.config;
    std::string user = userName.c_str();
    if (user.empty() || user == "." || user == ".." || user.find('/') != std::string::npos)
        throw new Exception("invalid user name");
    std::string path =
        std::string(cfg.settings().homeDir ? cfg.settings().homeDir : "") + "/" + user;
    if (create) {
        makeParentDirs(path.c_str());
        ::mkdir(path.c_str(), 0700);
    }
    // The user's directory itself must not be a link out of homeDir.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw new Exception(String::empty + "Cannot open the directory " + user.c_str());
    return fd;
}

void Server::listProjects() {
    int dirFd = openUserDirectory(false);
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(dirFd));
    if (!dir) {
        ::close(dirFd);
        throw new Exception("Cannot open the directory");
    }
    while (struct dirent *e = readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        int files = 0, tracks = 0;
        long long kbytes = 0;
        if (Store *store = context.store())
            store->getSessionInfo(userName.c_str(), name.c_str(), files, tracks, kbytes);
        struct stat st;
        if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            link->sendLine("HINT", "%s %d %d %lld %d", encodeName(name).c_str(), files, tracks,
                           kbytes, (int)st.st_mtime);
        }
    }
    link->replyOK("%s", "");
}

// A project is a file of the user's own directory: its name is one path
// component, and it is opened there without following a link, so that no
// name reaches another user's projects.
FILE *Server::openProject(const std::string &name, bool forWriting) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw new Exception("invalid project name");
    int dirFd = openUserDirectory(forWriting);
    // Not blocking, so that a FIFO in the directory cannot hold the
    // connection; only a plain file is taken.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK |
                (forWriting ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY);
    int fd = openat(dirFd, name.c_str(), flags, 0600);
    ::close(dirFd);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
        ::close(fd);
        fd = -1;
    }
    FILE *f = fd >= 0 ? fdopen(fd, forWriting ? "we" : "re") : nullptr;
    if (f == nullptr) {
        if (fd >= 0) ::close(fd);
        throw new Exception(String::empty + "Cannot open " + name.c_str());
    }
    return f;
}

void Server::saveProject(const std::string &name) {
    if (projectFile) fclose(projectFile);
    projectFile = nullptr;
    projectFile = openProject(name, true);
    logger().logRequest("project %s/%s started", userName.c_str(), name.c_str());
    link->replyOK("%s", "");
}

void Server::loadProject(const std::string &name) {
    if (projectFile) fclose(projectFile);
    projectFile = nullptr;
    std::unique_ptr<FILE, FileCloser> f(openProject(name, false));
    // Whole lines, however long: a recorded line is replayed as one.
    struct LineBuffer {
        char *text = nullptr;
        size_t capacity = 0;
        ~LineBuffer() { free(text); }
    } line;
    while (getline(&line.text, &line.capacity, f.get()) >= 0)
        link->sendLine("HINT", "%s", line.text);
    link->replyOK("%s", "");
}

void Server::openSession(int n, std::string *a, bool isNew) {
    Store &store = requireStore();
    char number[16];
    snprintf(number, sizeof number, "%04d", connectionNumber);
    std::string name = n == 1 ? a[0] : number;
    std::string owner = userName.c_str();
    if (!loggedIn()) {
        owner = ":" + owner;
        name = number;
    }
    closeSession();
    currentSession = store.createSession(*this, owner.c_str(), name.c_str(), isNew);
    const std::string &opened = currentSession->getName();
    if (!registeredSessionName.empty() && registeredSessionName != opened) {
        try {
            store.removeSession(registeredSessionName.c_str());
        } catch (Exception *e) {
            // Taken over by another connection in the meantime: it stays,
            // and the session just opened is still this command's result.
            std::unique_ptr<Exception> owned(e);
            logger().log(3, String::empty + "Server::openSession: " + e->message);
        }
        registeredSessionName.clear();
    }
    if (!loggedIn() || n == 0) registeredSessionName = opened;
    if (!isNew) {
        link->sendLine("HINT", "files %d", currentSession->files);
        link->sendLine("HINT", "tracks %d", currentSession->tracks);
    }
    resetOptions(options, context.config.settings().defaultSpeed);
    if (n == 0) {
        char stamp[32];
        formatTimeName(time(nullptr), stamp, sizeof stamp);
        options.volumeID = stamp;
    } else {
        options.volumeID = name.substr(0, 32);
    }
    options.hasVolumeID = true;
    link->replyOK("%s", "");
    sessionStartTime = time(nullptr);
}

void Server::linkFile(const std::string &source, const std::string &target) {
    Config &cfg = context.config;
    struct stat st;
    std::string path =
        stripTrailingSlashes(std::string(cfg.getActiveText("exportDir")) + "/" + source);
    if (stat(path.c_str(), &st) != 0) {
        // A private copy: the shared default text is not to be touched by
        // several connection threads at once.
        String fallback(cfg.getDefaultValue("exportDir"));
        path = stripTrailingSlashes(std::string(fallback.c_str()) + "/" + source);
        if (stat(path.c_str(), &st) != 0)
            throw new Exception(String::empty + "File " + source.c_str() +
                                " does not exist on the server");
    }
    currentSession->linkFile(path.c_str(), target.c_str());
    link->replyOK("file linked");
}

void Server::linkTrack(const std::string &source, const std::string &kind) {
    std::string path = std::string(context.config.getActiveText("exportDir")) + "/" + source;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw new Exception(String::empty + "Track " + source.c_str() +
                            " does not exist on the server");
    currentSession->linkTrack(path.c_str(), kind.c_str());
    link->replyOK("track linked");
}
