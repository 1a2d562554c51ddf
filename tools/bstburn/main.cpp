// bstburn: the command-line client of a burning station — data discs,
// audio CDs, images, copies, blanking, sessions, status and accounts.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <pwd.h>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/version.h"
#include "choice.h"
#include "report.h"
#include "secret.h"
#include "station.h"
#include "tree.h"
#include "words.h"

namespace bstburn {
namespace {

enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kUnreachable = 3, kInterrupted = 130 };

// The station said no (ERR), or the burn failed.
class Refused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// The user's input cannot be used (exit status 2).
class BadInput : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// Ctrl-C ended the client; the text says what became of the station's side.
class Stopped : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Longest command line the station reads as one command.
constexpr size_t kMaxLine = 1023;
// Bytes of a file sent with one command, as many as the station's sizes
// hold (it reads them as int): the station spends milliseconds on every
// command of an upload, so that pieces of a megabyte halved the rate. The
// bytes pass through a small buffer on their way to the socket.
constexpr size_t kPiece = 1 << 30;
// Commands sent before the reply of the first of them is read.
constexpr size_t kWindow = 32;
// How long each station of a list is given to say how busy it is: one that
// takes longer is passed over rather than holding the user up.
constexpr int kSurveyMs = 3000;

struct Globals {
    std::string server;
    bool tls = false;
    std::string caFile;
    bool insecure = false;
    std::string user;
    std::string passwordFile;
    bool quiet = false;
    bool json = false;
};

struct DiscOptions {
    int copies = 1;
    int speed = 0;
    bool verify = false;
    bool dummy = false;
    bool multi = false;
    bool offline = false;
    std::string medium = "cd";
};

std::string octal(mode_t mode) {
    char buf[16];
    snprintf(buf, sizeof buf, "%o", (unsigned)mode);
    return buf;
}

std::string baseName(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Style styleFor(const Globals &g) {
    if (g.json) return Style::Json;
    if (g.quiet) return Style::Quiet;
    const char *term = getenv("TERM");
    if (isatty(STDOUT_FILENO) && !(term != nullptr && strcmp(term, "dumb") == 0))
        return Style::Terminal;
    return Style::Plain;
}

// A file opened for reading, closed when it goes out of scope.
struct OpenFile {
    explicit OpenFile(const std::string &path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd >= 0) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

// One run of the client against one station.
class Client {
  public:
    explicit Client(const Globals &g) : g(g), report(styleFor(g), stdout) {}

    Report &out() { return report; }

    // The stations --server or $BSTSERVER names, localhost when neither does.
    std::vector<Address> stations() const {
        std::string text = g.server;
        if (text.empty()) {
            const char *env = getenv("BSTSERVER");
            text = env != nullptr ? env : "";
        }
        if (text.empty())
            return {Address{"localhost", g.tls ? kDefaultTlsPort : kDefaultPort, g.tls}};
        std::optional<std::vector<Address>> list = parseAddressList(text, g.tls);
        if (!list)
            throw BadInput("not a station address ([bsts://]HOST[:PORT], or a list A,B,C): " +
                           text);
        for (const Address &a : *list) {
            if (!a.tls && (!g.caFile.empty() || g.insecure))
                throw BadInput(
                    "--ca-file and --insecure are for TLS: add --tls or name bsts://HOST");
        }
        return *list;
    }

    // How to reach the address, with the warnings that go with it: said
    // once a run, before anything is sent.
    Security security(const Address &a) {
        Security s;
        s.tls = a.tls;
        s.caFile = g.caFile;
        s.insecure = g.insecure;
        if (!warned) {
            warned = true;
            if (s.insecure) {
                fprintf(stderr,
                        "bstburn: warning: --insecure: the station's certificate is not "
                        "checked; for tests only\n");
            }
            if (!s.tls && !g.user.empty()) {
                fprintf(stderr,
                        "bstburn: warning: the password of %s travels in clear text "
                        "(--tls encrypts it)\n",
                        g.user.c_str());
            }
        }
        return s;
    }

    // For what is kept on one station (sessions, accounts): a list leaves
    // open which one is meant.
    void requireOneStation(const std::string &what) const {
        if (stations().size() > 1)
            throw BadInput(what + " is kept on each station apart: name one with --server");
    }

    // The station of this run: the only one named, else the one of the list
    // that takes a job soonest. One that cannot say how busy it is, or
    // reports an error, is passed over, and the user is told.
    Address address() {
        if (chosen) return *chosen;
        std::vector<Address> all = stations();
        if (all.size() == 1) return *(chosen = all[0]);
        std::vector<StationState> states = surveyStations(all, kSurveyMs, security(all[0]));
        for (const StationState &s : states) {
            if (!s.problem.empty()) report.stationSkipped(addressText(s.address), s.problem);
        }
        int best = chooseStation(states);
        if (best < 0) {
            std::string names;
            for (const Address &a : all) names += (names.empty() ? "" : ",") + addressText(a);
            throw Unreachable("none of the stations " + names + " can take the job");
        }
        const StationState &s = states[(size_t)best];
        report.stationChosen(addressText(s.address), s.freeWriters, s.waiting);
        return *(chosen = s.address);
    }

    // Connects, speaks protocol 4, says who is there and logs in when a
    // user was given.
    void connect() {
        // Asked before connecting, so that the station does not wait on a
        // user who is typing.
        std::string password;
        Address a = address();
        Security how = security(a);
        if (!g.user.empty()) password = loginPassword(a);
        Reply greeting = station.open(a.host, a.port, 15000, how);
        // Unchecked (--insecure) and found wanting: the password stays here.
        if (!g.user.empty() && !station.unverified().empty()) {
            throw Refused("not sending the password of " + g.user +
                          ": the station's certificate failed the check: " + station.unverified());
        }
        if (!greeting.ok()) throw Refused(greeting.text());
        // The pages are served on the protocol's port.
        report.setWebBase("http://" + addressText(a));
        require("setProtocol 4", "");
        require("client bstburn " + std::string(kVersion), "");
        struct utsname u;
        if (uname(&u) == 0)
            require("system " + encodeWord(u.sysname) + " " + encodeWord(u.release), "");
        struct passwd *pw = getpwuid(getuid());
        if (pw != nullptr)
            require("user " + std::to_string(getuid()) + " " + encodeWord(pw->pw_name), "");
        if (!g.user.empty()) {
            Reply r = station.command("login " + encodeWord(g.user) + " " + encodeWord(password));
            if (!r.ok()) throw Refused("login: " + r.text());
        }
    }

    std::string loginPassword(const Address &a) {
        if (!g.passwordFile.empty()) return readPasswordFile(g.passwordFile);
        return askPassword("password of " + g.user + " on " + a.host + ": ");
    }

    // A command that must succeed; what of the station's refusal to show.
    Reply require(const std::string &line, const std::string &what) {
        Reply r = station.command(line);
        if (!r.ok())
            throw Refused((what.empty() ? line.substr(0, line.find(' ')) : what) + ": " + r.text());
        return r;
    }

    void sendDiscOptions(const DiscOptions &o, bool data) {
        if (o.medium == "dvd+rw") require("setMedium DVD+RW", "--medium dvd+rw");
        if (o.medium == "dvd+r") require("setMedium DVD+R", "--medium dvd+r");
        if (o.medium == "bd-r") require("setMedium BD-R", "--medium bd-r");
        if (o.medium == "bd-re") require("setMedium BD-RE", "--medium bd-re");
        if (o.copies != 1) require("setCopies " + std::to_string(o.copies), "--copies");
        if (o.speed > 0) require("setSpeed " + std::to_string(o.speed), "--speed");
        if (o.verify) require("setVerify", "--verify");
        if (o.dummy) require("setLaserOff", "--dummy");
        if (!o.multi) require("setCloseCD", "");
        // A write-once disc that already holds data is refused by the
        // station rather than spoilt; --multi adds a session to it instead,
        // and a DVD+RW or BD-RE is written over.
        bool rewritable = o.medium == "dvd+rw" || o.medium == "bd-re";
        if (data && !o.multi && !rewritable) require("setWarnIfNotEmpty", "");
    }

    void newSession() { require("newSession", ""); }

    // Streams a tree into the open session.
    void upload(const Tree &tree) {
        try {
            uploadEntries(tree);
        } catch (Interrupted &) {
            stopUpload();
        }
    }

    void uploadEntries(const Tree &tree) {
        Pipeline pipe(station, kWindow);
        report.uploadStarted(tree.bytes, tree.files);
        long long done = 0;
        for (const Entry &e : tree.entries) {
            if (interruptPending() || pipe.failed()) break;
            std::string name = encodeWord(e.name);
            std::string times = octal(e.mode) + " " + std::to_string((long long)e.mtime);
            if (e.directory) {
                pipe.send("mkdir " + name + " " + times);
                continue;
            }
            OpenFile file(e.local);
            struct stat st;
            if (file.fd < 0 || fstat(file.fd, &st) != 0) {
                int err = errno;
                pipe.drain();
                throw BadInput(e.local + ": " + strerror(err));
            }
            int fd = file.fd;
            pipe.send("putFileStart " + name);
            // As large as it was when it was opened: a file that grows
            // meanwhile is cut there, one that shrinks is made up with
            // zeros and named.
            long long left = st.st_size;
            auto progress = [&](size_t n) {
                done += (long long)n;
                report.uploadProgress(done);
            };
            while (left > 0 && !pipe.failed()) {
                size_t n = (size_t)std::min<long long>(left, kPiece);
                size_t got = pipe.sendFile("putFileContinue " + std::to_string(n), fd, n, progress);
                if (interruptPending()) stopUpload();
                if (got < n) report.message(e.local + ": shrank while it was sent");
                left -= (long long)n;
            }
            pipe.send("putFileEnd " + times);
        }
        pipe.drain();
        if (pipe.failed())
            throw Refused(pipe.failedCommand().substr(0, pipe.failedCommand().find(' ')) + ": " +
                          pipe.errorText());
        if (interruptPending()) stopUpload();
        report.uploadProgress(done);
        report.uploaded();
    }

    // Streams one file as a track of the given kind ("wav", "mp3", "ogg",
    // "iso"): the first piece starts the track, the others continue it.
    void uploadTrack(const std::string &path, const std::string &kind, long long &done) {
        try {
            uploadTrackData(path, kind, done);
        } catch (Interrupted &) {
            stopUpload();
        }
    }

    void uploadTrackData(const std::string &path, const std::string &kind, long long &done) {
        OpenFile file(path);
        struct stat st;
        if (file.fd < 0 || fstat(file.fd, &st) != 0) throw BadInput(path + ": " + strerror(errno));
        int fd = file.fd;
        Pipeline pipe(station, kWindow);
        bool first = true;
        auto progress = [&](size_t n) {
            done += (long long)n;
            report.uploadProgress(done);
        };
        for (long long left = st.st_size; left > 0 && !pipe.failed();) {
            size_t n = (size_t)std::min<long long>(left, kPiece);
            std::string line = "putTrack " + (first ? kind : "continue") + " " + std::to_string(n);
            size_t got = pipe.sendFile(line, fd, n, progress);
            if (interruptPending()) stopUpload();
            if (got < n) report.message(path + ": shrank while it was sent");
            first = false;
            left -= (long long)n;
        }
        pipe.drain();
        if (pipe.failed()) throw Refused(path + ": " + pipe.errorText());
        if (interruptPending()) stopUpload();
    }

    [[noreturn]] void stopUpload() {
        clearInterrupt();
        // The file being sent is cut short: the station takes the end of
        // the connection as the end of the upload, closes the session and,
        // as it has no name, removes it.
        station.close();
        throw Stopped("upload interrupted: the connection and with it the session were closed");
    }

    // Runs a job command to its final reply. Ctrl-C while the job waits
    // for the writer or a disc cancels the wait on the station; while a
    // disc is written it cannot be stopped: a second Ctrl-C leaves.
    int job(const std::string &line) {
        station.send(line);
        bool cancelled = false, warned = false;
        while (true) {
            try {
                Reply r = station.reply([&](const Line &l) { report.jobLine(l); }, true);
                if (cancelled) {
                    // The line that cancelled the wait is answered too.
                    station.reply();
                    if (!r.ok()) {
                        report.error(r.text(), "interrupted");
                        return kInterrupted;
                    }
                }
                report.finished(r.ok(), r.text());
                return r.ok() ? kOk : kFailed;
            } catch (Interrupted &) {
                clearInterrupt();
                if (report.waiting() && !cancelled) {
                    station.send("noop");
                    cancelled = true;
                    report.message("cancelling the wait on the station");
                } else if (!warned) {
                    warned = true;
                    report.message(
                        "the station is at work and cannot be stopped now; Ctrl-C again leaves "
                        "without waiting for the end");
                } else {
                    throw Stopped("left while the station was at work");
                }
            }
        }
    }

    // Hands the open session to the station to burn after the client left.
    int offline() {
        Reply r = station.command("burnSession --reserveWriterOffline");
        if (!r.ok()) throw Refused(r.text());
        report.finished(true, "the station burns the disc offline (" + r.text() + ")");
        return kOk;
    }

    Station station;

  private:
    const Globals &g;
    bool warned = false;
    Report report;
    std::optional<Address> chosen;
};

// Runs body with the client's failures turned into exit statuses.
template <typename Body>
int guarded(const Globals &g, Body body) {
    catchInterrupts();
    Client c(g);
    try {
        return body(c);
    } catch (BadInput &e) {
        c.out().error(e.what(), "usage");
        return kUsage;
    } catch (Refused &e) {
        c.out().finished(false, e.what());
        return kFailed;
    } catch (Unreachable &e) {
        c.out().error(e.what(), "unreachable");
        return kUnreachable;
    } catch (Stopped &e) {
        c.out().error(e.what(), "interrupted");
        return kInterrupted;
    } catch (Interrupted &) {
        c.out().error("interrupted", "interrupted");
        return kInterrupted;
    } catch (std::runtime_error &e) {
        c.out().error(e.what(), "usage");
        return kUsage;
    }
}

std::string realPath(const std::string &p) {
    char *r = realpath(p.c_str(), nullptr);
    if (r == nullptr) return "";
    std::string out = r;
    free(r);
    return out;
}

// The name on the disc of the boot image: one of the uploaded files, a
// local file that is added at the top of the tree, or a name on the disc
// as it stands.
std::string bootImageName(Tree &tree, const std::string &boot) {
    std::string want = realPath(boot);
    std::string bootName;
    for (const Entry &e : tree.entries) {
        if (!e.directory && !want.empty() && realPath(e.local) == want) bootName = e.name;
    }
    if (!bootName.empty()) return bootName;
    struct stat st;
    if (stat(boot.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return boot.substr(boot.find_first_not_of('/'));
    bootName = baseName(boot);
    for (const Entry &e : tree.entries) {
        if (e.name == bootName)
            throw BadInput(boot + ": a second \"" + bootName + "\" on the disc");
    }
    tree.entries.push_back({bootName, boot, false, st.st_mode & 07777, st.st_mtime, st.st_size});
    tree.bytes += st.st_size;
    tree.files++;
    return bootName;
}

// Refuses a tree the station would not take: empty, or with a name longer
// than its lines allow.
void checkTree(const Tree &tree) {
    for (const Entry &e : tree.entries) {
        if (encodeWord(e.name).size() + 32 > kMaxLine)
            throw BadInput(e.local + ": the name is too long for the station");
    }
    if (tree.entries.empty()) throw BadInput("nothing to burn");
}

int burnData(const Globals &g, const DiscOptions &o, const std::vector<std::string> &paths,
             bool follow, const std::string &volumeId, bool joliet, bool rockRidge,
             const std::string &boot) {
    return guarded(g, [&](Client &c) {
        std::vector<std::string> notices;
        Tree tree = walkTree(paths, follow, notices);
        std::string bootName = boot.empty() ? "" : bootImageName(tree, boot);
        checkTree(tree);
        for (const std::string &n : notices) c.out().message(n);
        c.connect();
        c.newSession();
        if (!volumeId.empty()) c.require("setVolumeID " + encodeWord(volumeId), "--volume-id");
        if (joliet) c.require("setJoliet", "");
        if (rockRidge) c.require("setRockRidge", "");
        if (!bootName.empty()) c.require("setBootImage " + encodeWord(bootName), "--boot");
        c.sendDiscOptions(o, true);
        c.upload(tree);
        if (o.offline) return c.offline();
        return c.job(o.multi ? "burnSession multi" : "burnSession");
    });
}

// What kind of audio a file holds, from its first bytes, else its name.
std::string audioKind(const std::string &path) {
    unsigned char head[12] = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw BadInput(path + ": " + strerror(errno));
    ssize_t n = read(fd, head, sizeof head);
    close(fd);
    if (n >= 12 && memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WAVE", 4) == 0) return "wav";
    if (n >= 4 && memcmp(head, "OggS", 4) == 0) return "ogg";
    if (n >= 3 && memcmp(head, "ID3", 3) == 0) return "mp3";
    if (n >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0) return "mp3";
    throw BadInput(path + ": not a WAV, MP3 or Ogg Vorbis file");
}

long long fileSize(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw BadInput(path + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode)) throw BadInput(path + ": not a file");
    return st.st_size;
}

int burnTracks(const Globals &g, const DiscOptions &o, const std::vector<std::string> &files,
               bool image) {
    return guarded(g, [&](Client &c) {
        std::vector<std::string> kinds;
        long long total = 0;
        for (const std::string &f : files) {
            total += fileSize(f);
            kinds.push_back(image ? "iso" : audioKind(f));
        }
        c.connect();
        c.newSession();
        c.sendDiscOptions(o, image);
        c.out().uploadStarted(total, (int)files.size());
        long long done = 0;
        for (size_t i = 0; i < files.size(); i++) c.uploadTrack(files[i], kinds[i], done);
        c.out().uploaded();
        if (o.offline) return c.offline();
        return c.job(o.multi ? "burnSession multi" : "burnSession");
    });
}

void addDiscOptions(CLI::App *sub, DiscOptions &o, bool medium) {
    sub->add_option("--copies", o.copies, "number of discs to write")->check(CLI::Range(1, 99));
    sub->add_option("--speed", o.speed, "writing speed (the station caps it)")
        ->check(CLI::Range(1, 50));
    sub->add_flag("--verify", o.verify, "read the disc back and compare it");
    sub->add_flag("--dummy", o.dummy, "run the writer with the laser off (a test)");
    if (medium)
        sub->add_option("--medium", o.medium, "the disc: cd, dvd+rw, dvd+r, bd-r or bd-re")
            ->check(CLI::IsMember({"cd", "dvd+rw", "dvd+r", "bd-r", "bd-re"}));
}

// False when the station reports an error of its own (a broken
// configuration, which refuses every client): the status is printed all
// the same, and the error goes to standard error with its hint.
bool printStatus(Client &c, const Globals &g, const Address &a, bool named) {
    std::string body = httpGet(a.host, a.port, "/status.json", 15000, c.security(a));
    nlohmann::json s;
    try {
        s = nlohmann::json::parse(body);
    } catch (nlohmann::json::exception &) {
        throw Unreachable("the station's /status.json is not JSON");
    }
    auto health = s.value("health", nlohmann::json::object());
    bool healthy = health.value("ok", true);
    std::string error = healthy ? "" : health.value("error", std::string("?"));
    std::string hint = healthy ? "" : health.value("hint", std::string(""));
    if (g.json) {
        // Which station of a list each document describes.
        if (named) s["station"] = addressText(a);
        // The document is the report, its health the error: one line that
        // a reader can take as a whole.
        printf("%s\n", s.dump().c_str());
        fflush(stdout);
        return healthy;
    }
    printf("station %s, %s, up %llds\n", addressText(a).c_str(),
           s.value("version", std::string("?")).c_str(), (long long)s.value("uptime", 0LL));
    for (const char *kind : {"writers", "readers"}) {
        for (auto &d : s.value(kind, nlohmann::json::array())) {
            std::string line = std::string(kind).substr(0, 6) + " " +
                               std::to_string(d.value("index", 0)) + " (" +
                               d.value("description", std::string("")) + ")" +
                               (d.value("writesBD", false) ? ", writes BD" : "") + ": " +
                               d.value("state", std::string("?"));
            std::string state = d.value("state", std::string(""));
            if (d.contains("medium")) line += " " + d.value("medium", std::string(""));
            if (state != "free" && state != "reserved" && d.contains("percent"))
                line += " " + std::to_string(d.value("percent", 0)) + " %";
            if (state == "writing" && d.contains("fifo"))
                line += ", fifo " + std::to_string(d.value("fifo", 0)) + " %";
            if (d.contains("secondsLeft"))
                line += ", " + std::to_string(d.value("secondsLeft", 0)) + " s left";
            if (d.contains("owner")) line += ", for " + d.value("owner", std::string(""));
            printf("%s\n", line.c_str());
        }
    }
    auto q = s.value("queues", nlohmann::json::object());
    printf("queue: %d waiting for a writer, %d for a reader\n", q.value("writers", 0),
           q.value("readers", 0));
    auto conn = s.value("connections", nlohmann::json::object());
    printf("connections: %d of %d\n", conn.value("open", 0), conn.value("max", 0));
    auto store = s.value("store", nlohmann::json::object());
    if (!store.empty())
        printf("spool: %lld of %lld MB used\n", store.value("usedKBytes", 0LL) / 1024,
               store.value("maxKBytes", 0LL) / 1024);
    if (!healthy) {
        fflush(stdout);
        c.out().error("the station reports an error: " + error);
        if (!hint.empty()) fprintf(stderr, "%s\n", hint.c_str());
    }
    return healthy;
}

// Everything the command line said, for whichever command runs.
struct Command {
    Globals g;
    DiscOptions o;
    std::vector<std::string> paths, files;
    std::string volumeId, boot, image, blankMode = "fast";
    bool joliet = true, rockRidge = true, noFollow = false;
    std::string newUser, eMail, newPasswordFile;
};

int runBurn(const Command &c) {
    return burnData(c.g, c.o, c.paths, !c.noFollow, c.volumeId, c.joliet, c.rockRidge, c.boot);
}

int runAudio(const Command &c) {
    return burnTracks(c.g, c.o, c.files, false);
}

int runImage(const Command &c) {
    return burnTracks(c.g, c.o, {c.image}, true);
}

int runCopy(const Command &cmd) {
    return guarded(cmd.g, [&](Client &c) {
        c.connect();
        c.sendDiscOptions(cmd.o, false);
        return c.job("burnCopy");
    });
}

int runBlank(const Command &cmd) {
    return guarded(cmd.g, [&](Client &c) {
        c.connect();
        if (cmd.o.medium == "dvd+rw") c.require("setMedium DVD+RW", "--medium dvd+rw");
        if (cmd.o.medium == "bd-re") c.require("setMedium BD-RE", "--medium bd-re");
        return c.job("blank " + cmd.blankMode);
    });
}

int runSessions(const Command &cmd) {
    return guarded(cmd.g, [&](Client &c) {
        c.requireOneStation("a session");
        c.connect();
        Reply r = c.require("listSessions", "");
        for (const Line &l : r.lines) {
            if (l.tag != "HINT") continue;
            std::string name = l.text;
            Reply info = c.require("getSessionInfo " + encodeWord(name), "");
            int filesN = 0, tracks = 0;
            for (const Line &i : info.lines) {
                if (i.text.rfind("files ", 0) == 0) filesN = atoi(i.text.c_str() + 6);
                if (i.text.rfind("tracks ", 0) == 0) tracks = atoi(i.text.c_str() + 7);
            }
            if (cmd.g.json)
                printf("%s\n", nlohmann::json({{"event", "session"},
                                               {"name", name},
                                               {"files", filesN},
                                               {"tracks", tracks}})
                                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                   .c_str());
            else
                printf("%s\t%d files\t%d tracks\n", name.c_str(), filesN, tracks);
        }
        return kOk;
    });
}

int runStatus(const Command &cmd) {
    return guarded(cmd.g, [&](Client &c) {
        std::vector<Address> all = c.stations();
        if (all.size() == 1) return printStatus(c, cmd.g, all[0], false) ? (int)kOk : kFailed;
        // Each station of a list in turn: one that cannot be reached is said
        // so, and the others are still shown. The worst outcome is the
        // exit status.
        int worst = kOk;
        for (size_t i = 0; i < all.size(); i++) {
            try {
                if (!printStatus(c, cmd.g, all[i], true) && worst == kOk) worst = kFailed;
            } catch (Unreachable &e) {
                c.out().error(e.what(), "unreachable", {{"station", addressText(all[i])}});
                worst = kUnreachable;
            }
        }
        return worst;
    });
}

int runAccountNew(const Command &cmd) {
    return guarded(cmd.g, [&](Client &c) {
        c.requireOneStation("an account");
        c.connect();
        c.require("newAccount " + encodeWord(cmd.newUser) + " " + encodeWord(cmd.eMail), "");
        c.out().finished(
            true, "account " + cmd.newUser + " made; its password is mailed to " + cmd.eMail);
        return kOk;
    });
}

int runAccountPassword(const Command &cmd) {
    return guarded(cmd.g, [&](Client &c) {
        if (cmd.g.user.empty()) throw BadInput("--user names the account whose password changes");
        c.requireOneStation("an account");
        std::string fresh;
        if (!cmd.newPasswordFile.empty()) {
            fresh = readPasswordFile(cmd.newPasswordFile);
        } else {
            fresh = askPassword("new password: ");
            if (askPassword("the new password again: ") != fresh)
                throw BadInput("the two new passwords differ");
        }
        if (fresh.empty()) throw BadInput("the new password is empty");
        c.connect();
        c.require("changePassword " + encodeWord(fresh), "");
        c.out().finished(true, "password of " + cmd.g.user + " changed");
        return kOk;
    });
}

// A command of the command line and the function that carries it out.
struct Verb {
    CLI::App *app;
    int (*run)(const Command &);
};

void addGlobalOptions(CLI::App &app, Globals &g) {
    app.add_option("--server", g.server,
                   "the station as HOST[:PORT] (default $BSTSERVER, else localhost:12411); a "
                   "list A,B,C sends a job to the station with a free writer, else the shortest "
                   "queue; bsts://HOST[:PORT] names a station's encrypted port (12443)");
    app.add_flag("--tls", g.tls,
                 "speak TLS to the station's encrypted port (12443 unless given), checking "
                 "its certificate and name");
    app.add_option("--ca-file", g.caFile,
                   "trust the authorities in this PEM file instead of the system's")
        ->check(CLI::ExistingFile);
    app.add_flag("--insecure", g.insecure,
                 "do not check the station's certificate (for tests; no password is sent "
                 "when it fails)");
    app.add_option("--user", g.user, "log in with this account (the password is asked for)");
    app.add_option("--password-file", g.passwordFile,
                   "read the password from the first line of this file")
        ->check(CLI::ExistingFile);
    auto quiet = app.add_flag("-q,--quiet", g.quiet, "no progress, only errors");
    app.add_flag("--json", g.json, "one JSON object per event on standard output")->excludes(quiet);
}

// Declares every command and its options on app, filling cmd when parsed.
std::vector<Verb> addCommands(CLI::App &app, Command &cmd) {
    auto sub = [&](CLI::App *parent, const char *name, const char *what) {
        CLI::App *s = parent->add_subcommand(name, what);
        s->fallthrough();
        return s;
    };
    DiscOptions &o = cmd.o;
    std::vector<Verb> verbs;

    CLI::App *burn = sub(&app, "burn", "burn files and directories as a data disc");
    burn->add_option("PATH", cmd.paths, "files and directories; a directory gives its contents")
        ->required();
    burn->add_option("--volume-id", cmd.volumeId, "the disc's name (at most 32 characters)");
    burn->add_flag("--joliet,!--no-joliet", cmd.joliet, "Joliet names for Windows (default on)");
    burn->add_flag("--rock-ridge,!--no-rock-ridge", cmd.rockRidge,
                   "Rock Ridge names and times (default on)");
    burn->add_flag("--multi", o.multi, "leave the disc open for a further session");
    burn->add_option("--boot", cmd.boot, "make the disc bootable with this image");
    burn->add_flag("--offline", o.offline, "leave once the upload is done; the station burns");
    burn->add_flag("--no-follow", cmd.noFollow,
                   "leave symbolic links out instead of following them");
    addDiscOptions(burn, o, true);
    verbs.push_back({burn, runBurn});

    CLI::App *audio = sub(&app, "audio", "burn WAV, MP3 and Ogg Vorbis files as an audio CD");
    audio->add_option("FILE", cmd.files, "the tracks, in this order")->required();
    audio->add_flag("--offline", o.offline, "leave once the upload is done; the station burns");
    addDiscOptions(audio, o, false);
    verbs.push_back({audio, runAudio});

    CLI::App *img = sub(&app, "image", "burn an ISO image");
    img->add_option("FILE", cmd.image, "the image")->required();
    img->add_flag("--offline", o.offline, "leave once the upload is done; the station burns");
    addDiscOptions(img, o, true);
    verbs.push_back({img, runImage});

    CLI::App *copy = sub(&app, "copy", "copy the disc in the station's reader");
    addDiscOptions(copy, o, false);
    verbs.push_back({copy, runCopy});

    CLI::App *blank = sub(&app, "blank", "blank a rewritable disc");
    blank->add_option("MODE", cmd.blankMode, "fast (default) or all")
        ->check(CLI::IsMember({"fast", "all"}));
    blank->add_option("--medium", o.medium, "the disc: cd, dvd+rw or bd-re")
        ->check(CLI::IsMember({"cd", "dvd+rw", "bd-re"}));
    verbs.push_back({blank, runBlank});

    verbs.push_back({sub(&app, "sessions", "list your sessions kept on the station"), runSessions});
    verbs.push_back({sub(&app, "status", "show the station's writers and queue"), runStatus});

    CLI::App *account = sub(&app, "account", "make an account, or change its password");
    account->require_subcommand(1);
    CLI::App *accountNew = sub(account, "new", "make an account; its password is mailed");
    accountNew->add_option("USER", cmd.newUser, "the account's name")->required();
    accountNew->add_option("EMAIL", cmd.eMail, "where the password is sent")->required();
    verbs.push_back({accountNew, runAccountNew});
    CLI::App *accountPassword = sub(account, "password", "change the password of --user");
    accountPassword
        ->add_option("--new-password-file", cmd.newPasswordFile,
                     "read the new password from this file instead of the terminal")
        ->check(CLI::ExistingFile);
    verbs.push_back({accountPassword, runAccountPassword});
    return verbs;
}

// A word where the command belongs that names none: what to say of it,
// with the command meant, rather than that a command is missing; "" when
// the command line has no such word.
std::string unknownCommand(const CLI::App &app) {
    if (!app.get_subcommands().empty()) return "";
    for (const std::string &word : app.remaining()) {
        if (word.empty() || word[0] == '-') continue;
        std::vector<std::string> names;
        for (const CLI::App *s : app.get_subcommands(nullptr)) names.push_back(s->get_name());
        std::string meant = nearestWord(word, names);
        return "unknown command '" + word + "'" +
               (meant.empty() ? "" : "; did you mean '" + meant + "'?");
    }
    return "";
}

// Whether the command line asks for JSON, read from the words themselves:
// a command line that cannot be parsed has not set the flag.
bool jsonAsked(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--") == 0) break;
        if (strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

// A command line that cannot be used: on standard error, as the parser
// words it, and as an "error" event when JSON was asked for.
int usageError(CLI::App &app, const CLI::ParseError &e, int argc, char **argv) {
    std::string text = unknownCommand(app);
    if (text.empty()) {
        text = e.what();
        app.exit(e);
    } else {
        fprintf(stderr, "bstburn: %s\n", text.c_str());
    }
    if (jsonAsked(argc, argv)) {
        nlohmann::json event = {{"event", "error"}, {"kind", "usage"}, {"text", text}};
        printf("%s\n",
               event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    return kUsage;
}

}  // namespace
}  // namespace bstburn

// Only a fault of the option set-up (CLI11's ConstructionError) or a failed
// allocation escapes, and ending the program with it is right.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char **argv) {
    using namespace bstburn;
    CLI::App app{"Burns discs on a BSTserver burning station."};
    app.name("bstburn");
    app.set_version_flag("--version", std::string("bstburn ") + kVersion);
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 done, 1 refused by the station or failed, 2 a command line or input "
        "that cannot be used, 3 no station reached, 130 interrupted (Ctrl-C).\n"
        "With --json every error is an \"error\" event as well, whose \"kind\" (failed, "
        "usage, unreachable, interrupted) tells the exit status; status prints each station's "
        "own document, whose \"health\" tells the station's error.");
    Command cmd;
    addGlobalOptions(app, cmd.g);
    std::vector<Verb> verbs = addCommands(app, cmd);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help and --version end the parse as well.
        if (e.get_exit_code() == 0) return app.exit(e);
        return usageError(app, e, argc, argv);
    }
    for (const Verb &v : verbs) {
        if (*v.app) return v.run(cmd);
    }
    return kUsage;
}
