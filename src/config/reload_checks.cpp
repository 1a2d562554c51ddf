// The reload's checks of the machine against the configuration just read,
// in their fixed order; the first that fails throws, its hint telling the
// administrator what to change.
#include "config/reload_checks.h"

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

#include "base/process.h"
#include "base/tls.h"
#include "config/config.h"
#include "config/tool_run.h"

using reloadcheck::exists;
using reloadcheck::runTool;
using reloadcheck::ToolRun;

namespace {

// Checks the machine step by step and throws an Exception pointer at the first failure, so a later
// step can count on the earlier ones. Program paths are resolved before the tools are run for
// their versions, and the drives are detected before the writers are inquired one by one. The tool
// checks share a pattern: run the program, treat empty output as a failed start, and pick the
// version out of its lines with sscanf. What they find is stored through s and config in the
// working copy.
constexpr int kLineMax = LineReader::bufferSize;

}  // namespace

void ReloadChecks::run() {
    checkAccount();
    checkDirectories();
    checkTls();
    resolvePrograms();
    // Root is not held back by permission bits, so these checks matter only for another account.
    if (s.uid != 0) checkPermissions();
    checkMkisofs();
    checkCdrecordVersion();
    probeGracetime();
    detectDevices();
    // The count is read after detectDevices, so writers it adds to the list are inquired too.
    for (int i = 0; i < s.writers.count; i++) inquireWriter(i);
    checkRawDevices();
    if (s.MP3decoding) checkMpg123();
    if (config.workingBoolean("audioCDSupport")) {
        checkOgg123();
        // checkOgg123 has just stored this text; a release candidate such as 1.0rc3 is refused,
        // while 1.0 passes.
        if (strstr(orEmpty(s.ogg123Version), "1.0rc") != nullptr) {
            throw new Exception(String::empty + "ogg123 " + orEmpty(s.ogg123Version) +
                                " does not work with emberline. Get 1.0!");
        }
        checkSox();
    }
    countSessions();
}

void ReloadChecks::checkAccount() {
    // The effective ids are compared because they decide what the process may do. Nothing here
    // switches the account, so a changed user or group needs a restart.
    if ((int)geteuid() == s.uid && (int)getegid() == s.gid) return;
    throw new Exception(
        "Restart %s as root (enter /etc/init.d/BSTserver restart) to set user %s and group %s!",
        "BSTserver", s.user ? s.user : "", s.group ? s.group : "");
}

void ReloadChecks::checkDirectories() {
    struct Dir {
        const char *key;
        const char *path;
    };
    for (const Dir &d :
         {Dir{"homeDir", s.homeDir}, Dir{"logDir", s.logDir}, Dir{"spoolDir", s.spoolDir}}) {
        // An unset directory fails like one that does not exist, and is shown as an empty path in
        // the message.
        if (d.path == nullptr || !exists(d.path)) {
            throw new Exception("%s %s does not exist", d.key, d.path ? d.path : "");
        }
    }
}

void ReloadChecks::checkTls() {
    int port = config.workingInt("tlsPort");
    if (port == 0) return;
    const char *userText = s.user ? s.user : "";
    // The encrypted port must lie between 1 and 65535 and differ from the plain one: with portNo
    // 12411, a tlsPort of 12411 is refused. Zero has already returned above as the way to switch
    // it off.
    if (port < 0 || port > 65535 || port == config.workingInt("portNo")) {
        throw(new Exception("tlsPort %d is no port of its own", port))
            ->setHint(String(String::empty + "Try\n<ul>\n<li>set <b>tlsPort</b> in " +
                             config.configPath.c_str() +
                             " to a free port other than <b>portNo</b> " +
                             "(or to 0 for no encrypted port)</li></ul>"));
    }
    const char *certificate = config.workingText("tlsCertificateFile");
    const char *key = config.workingText("tlsKeyFile");
    try {
        // The result is dropped on purpose: the call is made for its exception, so that unusable
        // credentials show up during the reload.
        TlsCredentials::server(certificate ? certificate : "", key ? key : "");
    } catch (Exception *e) {
        e->setHint(String(String::empty + "Try\n<ul>\n<li>set <b>tlsCertificateFile</b> to " +
                          "the certificate (PEM, the station's own first, then the chain) " +
                          "and <b>tlsKeyFile</b> to its key, both readable by user " + userText +
                          "</li>\n<li>or set <b>tlsPort</b> to 0 in " + config.configPath.c_str() +
                          "</li></ul>"));
        // The bare throw passes on the same Exception object, now with the hint attached, so it
        // must not be freed here.
        throw;
    }
}

void ReloadChecks::resolvePrograms() {
    if (config.workingBoolean("cdrdao"))
        config.resolveProgram("cdrdaoPath", Config::kPrivateCopy | Config::kSimulation);
    config.resolveProgram("cdrecordPath", Config::kPrivateCopy | Config::kSimulation);
    if (config.workingBoolean("DVDSupport")) {
        config.resolveProgram("DVDplusRW_formatPath", Config::kSimulation);
        config.resolveProgram("growisofsPath", Config::kSimulation);
        // The version check needs the path resolved in the line above, and it stays in this branch
        // so that growisofs is not required when DVDSupport is off.
        checkGrowisofs();
    }
    config.resolveProgram("mkisofsPath", Config::kPrivateCopy);
    config.resolveProgram("mpg123Path", 0);
    config.resolveProgram("ogg123Path", 0);
    config.resolveProgram("setSchedulerPath", Config::kRunAsRoot);
    config.resolveProgram("soxPath", 0);
    // The flags add up: with simulation on, the -dummy variant is looked up, and that variant is
    // what has to be runnable as root.
    if (s.verify) config.resolveProgram("verifyPath", Config::kSimulation | Config::kRunAsRoot);
}

void ReloadChecks::checkPermissions() {
    const char *userText = s.user ? s.user : "";
    const char *groupText = s.group ? s.group : "";
    const char *dir = config.configDirectory.c_str();
    // Depth 0 looks at the directory itself and not at its entries, unlike the log directory
    // below, which is searched up to 1024 levels deep.
    if (checkAccess(dir, s.uid, s.gid, 0) != 0) {
        throw(new Exception("configDir %s is not read and writable by user %s / group %s.", dir,
                            userText, groupText))
            ->setHint(String(String::empty + "Try\n<ul>\n<li>run<br>[chown " + userText + " " +
                             dir + "]</li></ul>"));
    }
    const char *accounts = config.accountsPath.c_str();
    if (checkAccess(accounts, s.uid, s.gid, 1024) != 0) {
        throw(new Exception("accountsFile %s is not read and writable by user %s / group %s.",
                            accounts, userText, groupText))
            ->setHint(String(String::empty + "Try\n<ul>\n<li>run<br>[chown " + userText + " " +
                             accounts + "]</li></ul>"));
    }
    const char *logs = s.logDir ? s.logDir : "";
    if (checkAccess(logs, s.uid, s.gid, 1024) != 0) {
        throw(new Exception(
                  "logDir %s or a file below it is not read and writable by user %s / group %s.",
                  logs, userText, groupText))
            ->setHint(String(String::empty + "Try one of\n<ul>\n<li>change <b>logDir</b> in " +
                             config.configPath.c_str() + "</li>\n<li>run<br>[chown " + userText +
                             " " + logs + " -R]</li></ul>"));
    }
    const char *spool = s.spoolDir ? s.spoolDir : "";
    // The spool is judged by owner and not by permission bits, so a file of another user fails
    // even if its mode would allow writing.
    if (checkOwner(spool, s.uid) != 0) {
        throw(new Exception("spoolDir %s or a file below it is not owned by user %s.", spool,
                            userText))
            ->setHint(String(String::empty + "Try one of\n<ul>\n<li>change <b>spoolDir</b> in " +
                             config.configPath.c_str() + "</li>\n<li>run<br>[chown " + userText +
                             " " + spool + " -R]</li></ul>"));
    }
}

namespace {

// Runs check on every entry of a directory but "." and ".."; 0 when all
// pass, -1 at the first that fails or when the directory cannot be read.
template <class Check>
int everyEntry(const char *path, Check check) {
    DIR *dir = opendir(path);
    // An unreadable directory counts as a failure, since its entries cannot be vouched for.
    if (dir == nullptr) return -1;
    int result = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (check(std::string(path) + "/" + entry->d_name) != 0) {
            // Leaving the loop by break instead of returning makes sure that closedir still runs.
            result = -1;
            break;
        }
    }
    closedir(dir);
    return result;
}

}  // namespace

int checkAccess(const char *path, int forUid, int forGid, int depth) {
    struct stat st;
    // stat follows links, so a link is judged by its target and a dangling one fails. The depth
    // limit also bounds the descent when a link points back up the tree.
    if (stat(path, &st) != 0) return -1;
    unsigned bits;
    // One class of bits applies, and the owner's comes first, as in the system's own rule. With
    // mode 0460 the owner gets 4 and fails, although the group would get 6.
    if ((int)st.st_uid == forUid) {
        bits = (st.st_mode >> 6) & 7;
    } else if ((int)st.st_gid == forGid) {
        bits = (st.st_mode >> 3) & 7;
    } else {
        bits = st.st_mode & 7;
    }
    // The mask 6 is read plus write, and both must be set: mode 0640 gives the owner 6, which
    // passes, and the group 4, which does not. The execute bit is not looked at.
    if ((bits & 6) != 6) return -1;
    if (!S_ISDIR(st.st_mode) || depth < 1) return 0;

    return everyEntry(path, [&](const std::string &below) {
        return checkAccess(below.c_str(), forUid, forGid, depth - 1);
    });
}

int checkOwner(const char *path, int forUid) {
    struct stat st;
    // lstat looks at a link itself and not at its target. A link is therefore never descended
    // into, so the recursion cannot run in circles and needs no depth limit.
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
    // The formats read up to 4096 characters and add a terminator, so kLineMax must not fall below
    // 4096. The other sscanf buffers in these checks depend on the same width.
    char first[kLineMax + 1];
    char second[kLineMax + 1];
    if (sscanf(line.c_str(), "%4096s %4096s", first, second) != 2) return "";
    size_t n = strlen(first);
    // Two successful conversions mean that neither word is empty, so the index n - 1 is valid.
    if (first[n - 1] == ':' || !isdigit((unsigned char)second[0])) return "";
    return std::string(first) + " " + second;
}

}  // namespace

void ReloadChecks::checkMkisofs() {
    ToolRun run = runTool(config.workingText("mkisofsPath"), {"-version"});
    // No output is taken as a program that did not start, and is tested first so that it gets its
    // own message rather than the one for a bad exit status.
    if (run.lines.empty()) throw new Exception("Cannot run mkisofs");
    if (run.result != 0) throw new Exception("Error running mkisofs -version");
    // xorrisofs says what it is on a line of its own ("xorriso 1.5.4 :
    // RockRidge filesystem manipulator"), beside its "mkisofs 2.01-Emulation"
    // line, in either order.
    s.mkisofsWritesLargeFiles = false;
    // This needs a loop of its own: the one below returns at the first version line, which may
    // come before the xorriso line.
    for (const std::string &line : run.lines)
        if (line.compare(0, 8, "xorriso ") == 0) s.mkisofsWritesLargeFiles = true;
    for (const std::string &line : run.lines) {
        // Lines that mention the .mkisofsrc file are skipped before they are logged or searched
        // for a version.
        if (line.find(".mkisofsrc") != std::string::npos) continue;
        logger().log(3, String::empty + line.c_str());
        std::string version = versionWords(line);
        if (version.empty()) continue;
        config.setText(s.mkisofsVersion, version.c_str());
        return;
    }
    throw new Exception("Cannot get the version of mkisofs");
}

void ReloadChecks::checkCdrecordVersion() {
    ToolRun run = runTool(config.workingText("cdrecordPath"), {"-version"});
    if (run.lines.empty()) throw new Exception("can't run cdrecord");
    if (run.result != 0) throw new Exception("error running cdrecord -version");
    for (const std::string &line : run.lines) {
        std::string version = versionWords(line);
        // Warnings printed ahead of the version give an empty result and are passed over; the
        // first line that fits is stored and ends the search.
        if (version.empty()) continue;
        logger().log(3, String::empty + line.c_str());
        config.setText(s.cdrecordVersion, version.c_str());
        return;
    }
    throw new Exception("can't get version of cdrecord");
}

void ReloadChecks::probeGracetime() {
    ToolRun run = runTool(config.workingText("cdrecordPath"), {"-help"});
    for (const std::string &line : run.lines) {
        // The option's name in the help text shows that this cdrecord knows it. Without such a
        // line, or without any output, the item keeps its value and nothing is thrown.
        if (line.find("gracetime=#") == std::string::npos) continue;
        ConfigItem *it = config.requireItem("gracetime");
        // The cast below is valid for an Integer alone, so an active value of another type is left
        // untouched.
        if (it->activeValue->isInstanceOf("Integer"))
            static_cast<Integer *>(it->activeValue)->value = 2;
        return;
    }
}

void ReloadChecks::checkGrowisofs() {
    const char *path = config.workingText("growisofsPath");
    // Built before the program is run, because all three failures below give the same advice.
    String hint(String::empty + "Install the dvd+rw-tools 5.2 or above" +
                " and/or adjust <b>growisofsPath</b> in " + config.configPath.c_str());
    ToolRun run = runTool(path, {"--version"});
    if (run.lines.empty()) {
        throw(new Exception(String::empty + "Cannot run growisofs (" + path + ")"))->setHint(hint);
    }
    int major = 0;
    int minor = 0;
    int numbers = 0;
    for (const std::string &text : run.lines) {
        const char *line = text.c_str();
        // A line such as "growisofs 5.2" yields both numbers at once. The newer form starts with
        // '*', so nothing matches and the text after "version " is read instead, giving 7 and 1
        // for "version 7.1,".
        numbers = sscanf(line, "growisofs %d.%d", &major, &minor);
        if (numbers < 2 && strstr(line, "growisofs") != nullptr) {
            // Today's growisofs: "* growisofs by <...>, version 7.1,".
            const char *version = strstr(line, "version ");
            numbers = version ? sscanf(version + strlen("version "), "%d.%d", &major, &minor) : 0;
        }
        // Without this break the next line would overwrite numbers, and a version already found
        // would be lost.
        if (numbers == 2) break;
    }
    if (numbers < 2) throw(new Exception("growisofs --version failed"))->setHint(hint);
    // The minor number counts for major version 5 alone: 5.1 is refused, 5.2 and 6.0 pass.
    if (major < 5 || (major == 5 && minor < 2)) {
        throw(new Exception(String::empty + "growisofs " + major + "." + minor + " is to old"))
            ->setHint(hint);
    }
}

void ReloadChecks::checkMpg123() {
    const char *path = config.workingText("mpg123Path");
    ToolRun run = runTool(path, {"--longhelp"});
    if (run.lines.empty()) {
        throw new Exception(String::empty + "cannot run mpg123 (" + path + ")");
    }
    for (const std::string &line : run.lines) {
        char word[kLineMax + 1];
        // The search goes on after a match, so a later version line replaces an earlier one. If no
        // line matches, the stored text is left alone and the check still passes.
        if (sscanf(line.c_str(), "Version %4096s", word) == 1) {
            config.setText(s.mpg123Version, word);
            continue;
        }
        // Today's mpg123: "\tversion 1.31.2; written and copyright by ...".
        const char *p = line.c_str();
        while (*p == ' ' || *p == '\t') p++;
        // At least one blank must precede the lower-case word. The set stops at a semicolon or
        // blank, so "version 1.31.2; written" stores 1.31.2.
        if (p != line.c_str() && sscanf(p, "version %4096[^; \t]", word) == 1) {
            config.setText(s.mpg123Version, word);
        }
    }
}

void ReloadChecks::checkOgg123() {
    const char *path = config.workingText("ogg123Path");
    ToolRun run = runTool(path, {"--version"});
    if (run.lines.empty()) {
        const char *file = config.configPath.c_str();
        throw(new Exception(String::empty + "Cannot run ogg123 (" + path + ")"))
            ->setHint(String(String::empty + "Try one of\n<ul>\n<li>install the vorbis-tools" +
                             " and/or adjust <b>ogg123Path</b> in " + file +
                             "</li>\n<li>set <b>audioCDSupport=off</b> in " + file + "</li></ul>"));
    }
    for (const std::string &line : run.lines) {
        char first[kLineMax + 1];
        char rest[kLineMax + 1];
        // The rest runs up to a colon or the end of the line and may hold several words: "ogg123
        // from vorbis-tools 1.4.0" stores "from vorbis-tools 1.4.0". The comparison then rejects
        // lines that begin with another word.
        if (sscanf(line.c_str(), "%4096s %4096[^:]", first, rest) == 2 &&
            strcmp(first, "ogg123") == 0)
            config.setText(s.ogg123Version, rest);
    }
}

void ReloadChecks::checkSox() {
    const char *path = config.workingText("soxPath");
    ToolRun run = runTool(path, {"-h"});
    if (run.lines.empty()) {
        const char *file = config.configPath.c_str();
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
            config.setText(s.soxVersion, word);
        }
    }
}

// ---------------------------------------------------------------- sessions

void ReloadChecks::countSessions() {
    // A number other than 0 was configured and is kept. In that case the two size limits are
    // neither adjusted nor checked here.
    if (s.maxOpenSessions != 0) return;
    // Wide enough that doubling a configured value cannot overflow.
    long long total = s.maxMBytesInSpoolDir;
    long long perSession = s.maxMBytesPerSession;
    if (s.imageOnTheFly) {
        // One session may not be larger than the spool: 500 in the spool with 800 per session
        // gives sessions of 500.
        if (total < perSession) perSession = total;
    } else {
        // Without images on the fly, room for one more session is set aside. A spool of 1600 with
        // 800 per session leaves 800, thus one session; a spool of 1000 first cuts the session to
        // 500 and also ends with one.
        if (total < 2 * perSession) perSession = total / 2;
        total -= perSession;
    }
    // This also keeps the division below from dividing by zero: a spool of 1 is halved to 0 by the
    // integer division above.
    if (perSession <= 0) {
        throw(new Exception("maxMBytesPerSession %lld leaves no room for a session "
                            "(maxMBytesInSpoolDir %lld)",
                            perSession, (long long)s.maxMBytesInSpoolDir))
            ->setHint(String(String::empty +
                             "Set <b>maxMBytesPerSession</b> and <b>maxMBytesInSpoolDir</b> in " +
                             config.configPath.c_str() + " to positive values"));
    }
    // The reduced size is written back, so the limit in force matches the one the session count
    // was worked out with.
    s.maxMBytesPerSession = perSession;
    // A large spool of small sessions gives more than an int holds; the
    // store never opens more sessions than there are connections anyway.
    long long sessions = total / perSession;
    // The value is compared while it is still a long long, since the cast would otherwise change a
    // number too large for an int.
    s.maxOpenSessions = sessions > INT_MAX ? INT_MAX : (int)sessions;
}
