// Program entry: options, background, pid file, tool copies, port, drop of
// privileges, log, service start, signals and the accept loop.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>

#include "base/exception.h"
#include "base/log.h"
#include "base/socket.h"
#include "base/version.h"
#include "config/config.h"
#include "daemon/activation.h"
#include "daemon/admin.h"
#include "daemon/connection.h"
#include "daemon/notify.h"
#include "daemon/service.h"
#include "daemon/signals.h"
#include "daemon/tls_port.h"
#include "daemon/toolcopy.h"
#include "server/context.h"

namespace {

const char *const kProgram = "BSTserver";

// The longest wait of the accept loop for a descriptor to come free.
constexpr int kAcceptBackoffMs = 1000;

// Every connection holds a descriptor for as long as it lasts: the soft
// limit, often 1024, would bound the daemon far below its own bounds. The
// hard one is what the administrator allows.
std::string raiseDescriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return std::string("descriptor limit unknown: ") + strerror(errno);
    }
    rlim_t before = limit.rlim_cur;
    if (limit.rlim_cur == limit.rlim_max) {
        return "descriptor limit " + std::to_string((unsigned long long)before);
    }
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return "descriptor limit " + std::to_string((unsigned long long)before) +
               ", not raised: " + strerror(errno);
    }
    return "descriptor limit raised from " + std::to_string((unsigned long long)before) + " to " +
           std::to_string((unsigned long long)limit.rlim_max);
}

// One descriptor kept in hand for the moment they run out: with it the
// connection waiting first is taken, told why and closed, rather than left
// unanswered in the queue until one comes free.
class SpareDescriptor {
  public:
    SpareDescriptor() { take(); }
    void take() {
        if (fd < 0) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    bool held() const { return fd >= 0; }
    // Gives the spare up to accept one connection and refuse it.
    void refuseOne(int listener) {
        if (fd < 0) return;
        close(fd);
        fd = -1;
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            static const char line[] =
                "ERR no room for another connection now (too many open files)\n";
            send(c, line, sizeof line - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            // What the peer sent already (a BSTP line, a request) is read
            // first: closing with unread input would reset the connection
            // and could take the line away before the peer reads it.
            char drop[4096];
            while (recv(c, drop, sizeof drop, MSG_DONTWAIT) > 0) {
            }
            close(c);
        }
        take();
    }

  private:
    int fd = -1;
};

// The errors of accept that concern only the connection being taken (the
// peer gave up, the network went away) or the call (a signal).
bool connectionOnlyError(int error) {
    switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EAGAIN:
            return true;
        default:
            return false;
    }
}

// The configuration and the log exist before main runs, the configuration
// first, as every start-up step reads it. They are never destroyed: detached
// connection threads may still use them while the process exits.
struct ProcessObjects {
    ProcessObjects() : config(new Config(Config::defaultConfigFile())), log(new Log()) {
        config->bindLog(*log);
        Log::install(log);
    }
    Config *config;
    Log *log;
};
ProcessObjects processObjects __attribute__((init_priority(200)));
Config *const theConfig = processObjects.config;
Log *const theLog = processObjects.log;

void writePidFile(pid_t pid) {
    const char *path = getenv("pidFile");
    if (path == nullptr) path = "/var/run/BSTserver.pid";
    FILE *f = fopen(path, "we");
    if (f == nullptr) return;
    fprintf(f, "%d\n", (int)pid);
    fclose(f);
}

void giveLogFiles(Config &cfg) {
    for (const char *name : {"connects", "log"}) {
        std::string path = std::string(theLog->logDir()) + "/" + name;
        if (chown(path.c_str(), cfg.settings().uid, cfg.settings().gid) != 0) {
            // Not ours to give (not root, or the file does not exist yet).
        }
    }
}

}  // namespace

// The start-up steps in their order, each with its own way out; not yet split.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
int main(int argc, char **argv) {
    DaemonOptions options = parseDaemonOptions(argc, argv);
    if (options.action != DaemonOptions::Action::Serve) {
        return runAdminAction(options, *theConfig, argv[0]);
    }
    bool foreground = options.foreground;
    bool toStdout = options.toStdout;

    // Before the fork: a socket handed over is meant for the process that
    // was started, whose pid LISTEN_PID names.
    InheritedListener inherited = takeInheritedListener();
    if (!foreground) {
        pid_t child = fork();
        if (child > 0) _exit(0);
    }
    pid_t mainPid = getpid();
    writePidFile(mainPid);

    Config &cfg = *theConfig;
    std::string descriptorLimit = raiseDescriptorLimit();
    try {
        // Before any other thread exists, so that only the signal thread
        // ever takes SIGHUP, SIGTERM and SIGINT, and before the first step
        // that may wait: a stop must end start-up at any moment.
        installSignalHandlers(*theLog, mainPid, toStdout);
        giveLogFiles(cfg);
        bool simulation = cfg.getActiveBoolean("simulation");
        prepareToolCopy(cfg, "cdrdaoPath", simulation);
        prepareToolCopy(cfg, "cdrecordPath", simulation);
        prepareToolCopy(cfg, "mkisofsPath", false);

        // A socket handed over is bound already: no other process can hold
        // its port, and there is no bind to wait for.
        std::unique_ptr<ServerSocket> listener(
            inherited.fd >= 0
                ? new ServerSocket(ServerSocket::Listening{inherited.fd})
                : new ServerSocket(cfg.getActiveInt("portNo"), ServerSocket::kBindAttempts,
                                   ServerSocket::kBindRetryMs, cfg.getActiveText("listenAddress")));

        // The encrypted port is bound with the plain one, before the
        // privileges go; it has no socket handed over.
        std::unique_ptr<ServerSocket> tlsListener;
        if (cfg.getActiveInt("tlsPort") > 0) {
            tlsListener.reset(
                new ServerSocket(cfg.getActiveInt("tlsPort"), ServerSocket::kBindAttempts,
                                 ServerSocket::kBindRetryMs, cfg.getActiveText("listenAddress")));
        }

        // Started as root the daemon must never go on serving as root by
        // accident: a failed step ends start-up.
        if (!dropPrivileges(cfg)) exit(1);
        umask(077);
        unsetenv("HOME");

        theLog->open(toStdout);
        time_t now = time(nullptr);
        char when[64];
        ctime_r(&now, when);
        when[strcspn(when, "\n")] = 0;
        theLog->log(1, String::empty + "*** " + kProgram + " " + kVersion + ", " + when);
        theLog->log(1, String::empty + "uid = " + (int)getuid() + ", euid = " + (int)geteuid() +
                           ", gid = " + (int)getgid() + ", egid = " + (int)getegid());
        theLog->log(1, String::empty + "listening on port " + listener->getPort() + " (" +
                           (inherited.fd >= 0 ? "" : "bound itself, ") + inherited.note.c_str() +
                           ")");
        theLog->log(1, String::empty + descriptorLimit.c_str());
        // Read as the account the daemon serves as, at start-up as on
        // SIGHUP: a key only root can read fails now, not at the renewal.
        TlsCertificate &certificate = *new TlsCertificate(cfg);
        if (tlsListener) {
            theLog->log(1,
                        String::empty + "listening on port " + tlsListener->getPort() + " for TLS");
            certificate.reload();
            setHangupHook([&certificate] { certificate.reload(); });
        }

        // Like the configuration, the shared objects outlive every connection
        // thread: they are never destroyed, not even at exit.
        ServerContext &context = *new ServerContext(cfg);
        startService(context);
        notifyReady(context);

        // Every connection costs a thread, whatever it turns out to be. Kept
        // for the life of the process, as the threads that count in it are.
        ConnectionLimits &limits = *new ConnectionLimits;
        SpareDescriptor spare;
        int counter = 1;
        while (true) {
            theLog->log(4, "waiting for request...");
            Socket *socket = nullptr;
            struct pollfd pending[2] = {{listener->getFd(), POLLIN, 0},
                                        {tlsListener ? tlsListener->getFd() : -1, POLLIN, 0}};
            if (poll(pending, tlsListener ? 2 : 1, -1) < 0) continue;
            // Both ready: the plain one first this time, the other the next.
            bool encrypted = tlsListener && (pending[1].revents & POLLIN) != 0 &&
                             ((pending[0].revents & POLLIN) == 0 || counter % 2 == 0);
            ServerSocket &from = encrypted ? *tlsListener : *listener;
            unsigned long released = limits.releases();
            try {
                socket = from.accept();
            } catch (Exception *e) {
                std::unique_ptr<Exception> owned(e);
                int error = from.lastError();
                // That connection alone is lost (or a signal came): the next
                // one is taken at once.
                if (connectionOnlyError(error)) continue;
                // The same line again and again folds into a count.
                theLog->log(1, String::empty + e->message);
                if ((error == EMFILE || error == ENFILE) && spare.held()) {
                    spare.refuseOne(from.getFd());
                    continue;
                }
                // Out of memory, or not even the spare to answer with: the
                // waiting connection stays queued and the socket readable,
                // so trying again at once would spin. A closing connection
                // frees a descriptor: that is waited for, a second at most,
                // as other descriptors of the process may come free as well.
                limits.waitForRelease(released, kAcceptBackoffMs);
                spare.take();
                continue;
            }
            theLog->logVerbose("Connection %d accepted", counter);
            try {
                std::shared_ptr<const TlsCredentials> credentials;
                if (encrypted) credentials = certificate.current();
                if (encrypted && !credentials) {
                    // Nothing to handshake with: closed at once.
                    std::unique_ptr<Socket> refused(socket);
                    refused->setDrainWait(0);
                    theLog->log(1, String::empty + "BSTserver: connection from " +
                                       refused->getPeerAddress() +
                                       " on the TLS port closed: no usable certificate");
                } else {
                    startConnection(socket, context, limits, std::move(credentials));
                }
            } catch (const std::exception &e) {
                // Out of memory, most likely: that connection is lost, the
                // daemon goes on.
                theLog->log(1, String::empty + "BSTserver: " + e.what());
            }
            counter++;
        }
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        fprintf(stderr, "%s: %s\n", kProgram, e->message.c_str());
        // A failure before the log was opened (no port) is logged as well.
        if (theLog->descriptor() < 0) theLog->open(toStdout);
        theLog->error(String::empty + "start-up failed: " + e->message);
        return 1;
    }
}
