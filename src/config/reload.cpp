// The reload: the file again, then the machine checked against it in a fixed
// order. The first check that fails leaves its Exception in pendingError; its
// hint tells the administrator what to change.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/tls.h"
#include "config/config.h"
#include "config/tool_run.h"

using reloadcheck::exists;
using reloadcheck::runTool;
using reloadcheck::ToolRun;

namespace {

constexpr int kLineMax = LineReader::bufferSize;

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

// ---------------------------------------------------------------- reload

void Config::reload() {
    std::lock_guard<std::mutex> hold(reloading);
    logger().log(3, "Config::reload() started");
    dumpItems();
    // Readers keep the previous error until the reload publishes its own.
    working.reset();
    try {
        readFile();
        checkAccount();
        checkDirectories();
        checkTls();
        resolvePrograms();
        if (uid != 0) checkPermissions();
        checkMkisofs();
        checkCdrecordVersion();
        probeGracetime();
        detectDevices();
        for (int i = 0; i < writers.count; i++) inquireWriter(i);
        checkRawDevices();
        if (MP3decoding) checkMpg123();
        if (workingBoolean("audioCDSupport")) {
            checkOgg123();
            if (ogg123Version.indexOf("1.0rc") >= 0) {
                throw new Exception(String::empty + "ogg123 " + ogg123Version +
                                    " does not work with emberline. Get 1.0!");
            }
            checkSox();
        }
        countSessions();
    } catch (Exception *e) {
        // A copy of readFile()'s own error is dropped there; a check's
        // failure becomes the pending error.
        keepError(e);
    }
    // Whatever the checks got to, as one change: other threads saw the
    // previous snapshot all along.
    publish();
    if (reloaded) reloaded();
}

void Config::afterEachReload(std::function<void()> hook) {
    std::lock_guard<std::mutex> hold(reloading);
    reloaded = std::move(hook);
}

void Config::dumpItems() {
    try {
        for (int i = 0; i < items; i++) {
            ConfigItem *it = table[i];
            std::unique_ptr<String> value(it->activeValue->toString());
            logger().log(1, String::empty + "<" + it->name + "> <" + *value + ">");
        }
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        logger().log(1, String::empty + e->message);
    }
}

void Config::checkAccount() {
    if ((int)geteuid() == uid && (int)getegid() == gid) return;
    throw new Exception(
        "Restart %s as root (enter /etc/init.d/BSTserver restart) to set user %s and group %s!",
        "BSTserver", user ? user : "", group ? group : "");
}

void Config::checkDirectories() {
    struct Dir {
        const char *key;
        const char *path;
    };
    for (const Dir &d :
         {Dir{"homeDir", homeDir}, Dir{"logDir", logDir}, Dir{"spoolDir", spoolDir}}) {
        if (d.path == nullptr || !exists(d.path)) {
            throw new Exception("%s %s does not exist", d.key, d.path ? d.path : "");
        }
    }
}

void Config::checkTls() {
    int port = getActiveInt("tlsPort");
    if (port == 0) return;
    const char *userText = user ? user : "";
    if (port < 0 || port > 65535 || port == getActiveInt("portNo")) {
        throw(new Exception("tlsPort %d is no port of its own", port))
            ->setHint(String(String::empty + "Try\n<ul>\n<li>set <b>tlsPort</b> in " +
                             configPath.c_str() + " to a free port other than <b>portNo</b> " +
                             "(or to 0 for no encrypted port)</li></ul>"));
    }
    const char *certificate = getActiveText("tlsCertificateFile");
    const char *key = getActiveText("tlsKeyFile");
    try {
        TlsCredentials::server(certificate ? certificate : "", key ? key : "");
    } catch (Exception *e) {
        e->setHint(String(String::empty + "Try\n<ul>\n<li>set <b>tlsCertificateFile</b> to " +
                          "the certificate (PEM, the station's own first, then the chain) " +
                          "and <b>tlsKeyFile</b> to its key, both readable by user " + userText +
                          "</li>\n<li>or set <b>tlsPort</b> to 0 in " + configPath.c_str() +
                          "</li></ul>"));
        throw;
    }
}

void Config::resolvePrograms() {
    if (workingBoolean("cdrdao")) resolveProgram("cdrdaoPath", kPrivateCopy | kSimulation);
    resolveProgram("cdrecordPath", kPrivateCopy | kSimulation);
    if (workingBoolean("DVDSupport")) {
        resolveProgram("DVDplusRW_formatPath", kSimulation);
        resolveProgram("growisofsPath", kSimulation);
        checkGrowisofs();
    }
    resolveProgram("mkisofsPath", kPrivateCopy);
    resolveProgram("mpg123Path", 0);
    resolveProgram("ogg123Path", 0);
    resolveProgram("setSchedulerPath", kRunAsRoot);
    resolveProgram("soxPath", 0);
    if (verify) resolveProgram("verifyPath", kSimulation | kRunAsRoot);
}

void Config::checkPermissions() {
    const char *userText = user ? user : "";
    const char *groupText = group ? group : "";
    const char *dir = configDirectory.c_str();
    if (checkAccess(dir, uid, gid, 0) != 0) {
        throw(new Exception("configDir %s is not read and writable by user %s / group %s.", dir,
                            userText, groupText))
            ->setHint(String(String::empty + "Try\n<ul>\n<li>run<br>[chown " + userText + " " +
                             dir + "]</li></ul>"));
    }
    const char *accounts = accountsPath.c_str();
    if (checkAccess(accounts, uid, gid, 1024) != 0) {
        throw(new Exception("accountsFile %s is not read and writable by user %s / group %s.",
                            accounts, userText, groupText))
            ->setHint(String(String::empty + "Try\n<ul>\n<li>run<br>[chown " + userText + " " +
                             accounts + "]</li></ul>"));
    }
    const char *logs = logDir ? logDir : "";
    if (checkAccess(logs, uid, gid, 1024) != 0) {
        throw(new Exception(
                  "logDir %s or a file below it is not read and writable by user %s / group %s.",
                  logs, userText, groupText))
            ->setHint(String(String::empty + "Try one of\n<ul>\n<li>change <b>logDir</b> in " +
                             configPath.c_str() + "</li>\n<li>run<br>[chown " + userText + " " +
                             logs + " -R]</li></ul>"));
    }
    const char *spool = spoolDir ? spoolDir : "";
    if (checkOwner(spool, uid) != 0) {
        throw(new Exception("spoolDir %s or a file below it is not owned by user %s.", spool,
                            userText))
            ->setHint(String(String::empty + "Try one of\n<ul>\n<li>change <b>spoolDir</b> in " +
                             configPath.c_str() + "</li>\n<li>run<br>[chown " + userText + " " +
                             spool + " -R]</li></ul>"));
    }
}

// ---------------------------------------------------------------- paths

String &Config::getConfigValue(const char *name, int flags) {
    std::lock_guard<std::mutex> hold(reloading);
    try {
        String &value = resolveProgram(name, flags);
        publish();
        return value;
    } catch (Exception *) {
        publish();
        throw;
    }
}

String &Config::resolveProgram(const char *name, int flags) {
    ConfigItem *it = requireItem(name);
    if (!it->configuredValue->isInstanceOf("String")) {
        throw new Exception("invalid item in getConfigValue");
    }
    String configured(*static_cast<String *>(it->configuredValue));
    std::string value = configured.c_str();
    if ((flags & kSimulation) != 0 && workingBoolean("simulation")) value += "-dummy";

    File program(value.c_str());
    std::string path = program.findInPath();
    if ((flags & kPrivateCopy) != 0) {
        std::string bin =
            withoutTrailingSlashes(withoutTrailingSlashes(homeDir ? homeDir : "") + "/" + "bin");
        size_t slash = path.rfind('/');
        std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
        std::string candidate = withoutTrailingSlashes(bin + "/" + last);
        if (exists(candidate)) path = candidate;
    }
    if ((flags & (kPrivateCopy | kRunAsRoot)) != 0) checkRunAsRoot(path.c_str());

    it->setActiveText(path.c_str());
    logger().log(2, String::empty + it->name + " = " + path.c_str());
    return *static_cast<String *>(it->activeValue);
}

void Config::checkRunAsRoot(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) throw new Exception("Cannot find %s.", path);
    if (uid == 0) return;
    const char *file = configPath.c_str();
    if (st.st_uid == 0 && (st.st_mode & S_ISUID) != 0) {
        bool byGroup = (st.st_mode & S_IXGRP) != 0 && (int)st.st_gid == gid;
        bool byOthers = (st.st_mode & S_IXOTH) != 0;
        if (byGroup || byOthers) return;
        String fileGroup = groupName((int)st.st_gid);
        throw(new Exception("Cannot run %s as root.", path))
            ->setHint(String(String::empty + "Try one of\n<ul>\n<li>set <b>group=" + fileGroup +
                             "</b> in " + file + "</li>\n<li>set <b>user=root</b> in " + file +
                             "</li></ul>"));
    }
    throw(new Exception("Cannot run %s as root.", path))
        ->setHint(String(String::empty + "Try one of\n<ul>\n<li>run<br>[chown root." +
                         (group ? group : "") + " " + path + "<br>\nchmod 4750 " + path +
                         "]</li>\n<li>set <b>user=root</b> in " + file + "</li></ul>"));
}

namespace {

// Runs check on every entry of a directory but "." and ".."; 0 when all
// pass, -1 at the first that fails or when the directory cannot be read.
template <class Check>
int everyEntry(const char *path, Check check) {
    DIR *dir = opendir(path);
    if (dir == nullptr) return -1;
    int result = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (check(std::string(path) + "/" + entry->d_name) != 0) {
            result = -1;
            break;
        }
    }
    closedir(dir);
    return result;
}

}  // namespace

int Config::checkAccess(const char *path, int forUid, int forGid, int depth) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    unsigned bits;
    if ((int)st.st_uid == forUid) {
        bits = (st.st_mode >> 6) & 7;
    } else if ((int)st.st_gid == forGid) {
        bits = (st.st_mode >> 3) & 7;
    } else {
        bits = st.st_mode & 7;
    }
    if ((bits & 6) != 6) return -1;
    if (!S_ISDIR(st.st_mode) || depth < 1) return 0;

    return everyEntry(path, [&](const std::string &below) {
        return checkAccess(below.c_str(), forUid, forGid, depth - 1);
    });
}

int Config::checkOwner(const char *path, int forUid) {
    struct stat st;
    if (lstat(path, &st) != 0 || (int)st.st_uid != forUid) return -1;
    if (!S_ISDIR(st.st_mode)) return 0;

    return everyEntry(path,
                      [&](const std::string &below) { return checkOwner(below.c_str(), forUid); });
}

// ---------------------------------------------------------------- programs

namespace {

// "NAME VERSION" of a version line ("Wodim 1.1.11", "genisoimage 1.1.11
// (Linux)"): a first word that is no "tool:" prefix of a message, and a second
// that starts with a digit. Anything else is a warning or a note around it.
std::string versionWords(const std::string &line) {
    char first[kLineMax + 1];
    char second[kLineMax + 1];
    if (sscanf(line.c_str(), "%4096s %4096s", first, second) != 2) return "";
    size_t n = strlen(first);
    if (first[n - 1] == ':' || !isdigit((unsigned char)second[0])) return "";
    return std::string(first) + " " + second;
}

}  // namespace

void Config::checkMkisofs() {
    ToolRun run = runTool(workingText("mkisofsPath"), {"-version"});
    if (run.lines.empty()) throw new Exception("Cannot run mkisofs");
    if (run.result != 0) throw new Exception("Error running mkisofs -version");
    // xorrisofs says what it is on a line of its own ("xorriso 1.5.4 :
    // RockRidge filesystem manipulator"), beside its "mkisofs 2.01-Emulation"
    // line, in either order.
    mkisofsWritesLargeFiles = false;
    for (const std::string &line : run.lines)
        if (line.compare(0, 8, "xorriso ") == 0) mkisofsWritesLargeFiles = true;
    for (const std::string &line : run.lines) {
        if (line.find(".mkisofsrc") != std::string::npos) continue;
        logger().log(3, String::empty + line.c_str());
        std::string version = versionWords(line);
        if (version.empty()) continue;
        mkisofsVersion = String(version.c_str());
        return;
    }
    throw new Exception("Cannot get the version of mkisofs");
}

void Config::checkCdrecordVersion() {
    ToolRun run = runTool(workingText("cdrecordPath"), {"-version"});
    if (run.lines.empty()) throw new Exception("can't run cdrecord");
    if (run.result != 0) throw new Exception("error running cdrecord -version");
    for (const std::string &line : run.lines) {
        std::string version = versionWords(line);
        if (version.empty()) continue;
        logger().log(3, String::empty + line.c_str());
        cdrecordVersion = String(version.c_str());
        return;
    }
    throw new Exception("can't get version of cdrecord");
}

void Config::probeGracetime() {
    ToolRun run = runTool(workingText("cdrecordPath"), {"-help"});
    for (const std::string &line : run.lines) {
        if (line.find("gracetime=#") == std::string::npos) continue;
        ConfigItem *it = requireItem("gracetime");
        if (it->activeValue->isInstanceOf("Integer"))
            static_cast<Integer *>(it->activeValue)->value = 2;
        return;
    }
}

void Config::checkGrowisofs() {
    const char *path = workingText("growisofsPath");
    String hint(String::empty + "Install the dvd+rw-tools 5.2 or above" +
                " and/or adjust <b>growisofsPath</b> in " + configPath.c_str());
    ToolRun run = runTool(path, {"--version"});
    if (run.lines.empty()) {
        throw(new Exception(String::empty + "Cannot run growisofs (" + path + ")"))->setHint(hint);
    }
    int major = 0;
    int minor = 0;
    int numbers = 0;
    for (const std::string &text : run.lines) {
        const char *line = text.c_str();
        numbers = sscanf(line, "growisofs %d.%d", &major, &minor);
        if (numbers < 2 && strstr(line, "growisofs") != nullptr) {
            // Today's growisofs: "* growisofs by <...>, version 7.1,".
            const char *version = strstr(line, "version ");
            numbers = version ? sscanf(version + strlen("version "), "%d.%d", &major, &minor) : 0;
        }
        if (numbers == 2) break;
    }
    if (numbers < 2) throw(new Exception("growisofs --version failed"))->setHint(hint);
    if (major < 5 || (major == 5 && minor < 2)) {
        throw(new Exception(String::empty + "growisofs " + major + "." + minor + " is to old"))
            ->setHint(hint);
    }
}

void Config::checkMpg123() {
    const char *path = workingText("mpg123Path");
    ToolRun run = runTool(path, {"--longhelp"});
    if (run.lines.empty()) {
        throw new Exception(String::empty + "cannot run mpg123 (" + path + ")");
    }
    for (const std::string &line : run.lines) {
        char word[kLineMax + 1];
        if (sscanf(line.c_str(), "Version %4096s", word) == 1) {
            mpg123Version = word;
            continue;
        }
        // Today's mpg123: "\tversion 1.31.2; written and copyright by ...".
        const char *p = line.c_str();
        while (*p == ' ' || *p == '\t') p++;
        if (p != line.c_str() && sscanf(p, "version %4096[^; \t]", word) == 1) {
            mpg123Version = word;
        }
    }
}

void Config::checkOgg123() {
    const char *path = workingText("ogg123Path");
    ToolRun run = runTool(path, {"--version"});
    if (run.lines.empty()) {
        const char *file = configPath.c_str();
        throw(new Exception(String::empty + "Cannot run ogg123 (" + path + ")"))
            ->setHint(String(String::empty + "Try one of\n<ul>\n<li>install the vorbis-tools" +
                             " and/or adjust <b>ogg123Path</b> in " + file +
                             "</li>\n<li>set <b>audioCDSupport=off</b> in " + file + "</li></ul>"));
    }
    for (const std::string &line : run.lines) {
        char first[kLineMax + 1];
        char rest[kLineMax + 1];
        if (sscanf(line.c_str(), "%4096s %4096[^:]", first, rest) == 2 &&
            strcmp(first, "ogg123") == 0)
            ogg123Version = rest;
    }
}

void Config::checkSox() {
    const char *path = workingText("soxPath");
    ToolRun run = runTool(path, {"-h"});
    if (run.lines.empty()) {
        const char *file = configPath.c_str();
        throw(new Exception(String::empty + "Cannot run sox (" + path + ")"))
            ->setHint(String(String::empty +
                             "Try one of\n<ul>\n<li>install sox and/or adjust <b>soxPath</b> in " +
                             file + "</li>\n<li>set <b>audioCDSupport=off</b> in " + file +
                             "</li></ul>"));
    }
    for (const std::string &line : run.lines) {
        char name[kLineMax + 1];
        char word[kLineMax + 1];
        // Today's sox says "sox:      SoX v14.4.2".
        if (sscanf(line.c_str(), "%4096[^:]: Version %4096s", name, word) == 2 ||
            sscanf(line.c_str(), "%4096[^:]: SoX v%4096s", name, word) == 2) {
            soxVersion = word;
        }
    }
}

// ---------------------------------------------------------------- sessions

void Config::countSessions() {
    if (maxOpenSessions != 0) return;
    // Wide enough that doubling a configured value cannot overflow.
    long long total = maxMBytesInSpoolDir;
    long long perSession = maxMBytesPerSession;
    if (imageOnTheFly) {
        if (total < perSession) perSession = total;
    } else {
        if (total < 2 * perSession) perSession = total / 2;
        total -= perSession;
    }
    if (perSession <= 0) {
        throw(new Exception("maxMBytesPerSession %lld leaves no room for a session "
                            "(maxMBytesInSpoolDir %lld)",
                            perSession, (long long)maxMBytesInSpoolDir))
            ->setHint(String(String::empty +
                             "Set <b>maxMBytesPerSession</b> and <b>maxMBytesInSpoolDir</b> in " +
                             configPath.c_str() + " to positive values"));
    }
    maxMBytesPerSession = perSession;
    // A large spool of small sessions gives more than an int holds; the
    // store never opens more sessions than there are connections anyway.
    long long sessions = total / perSession;
    maxOpenSessions = sessions > INT_MAX ? INT_MAX : (int)sessions;
}
