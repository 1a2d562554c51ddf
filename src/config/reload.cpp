// The reload: the file again, then the machine checked against it
// (reload_checks.h). The first check that fails leaves its Exception in
// pendingError. Also the program paths an item names, resolved on the way.
#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/file.h"
#include "config/config.h"
#include "config/reload_checks.h"
#include "config/tool_run.h"

using reloadcheck::exists;

namespace {

// Reloads the configuration under the reloading mutex: the file is read, the checks run on the
// working copy, and one publish makes the result visible, whether or not something threw.
// getConfigValue takes the same mutex to resolve a single program path and publishes too.
// resolveProgram and checkRunAsRoot take no lock themselves, because the checks call them while
// reload already holds it. Failures travel as Exception pointers, which whoever catches them for
// good has to free or hand on.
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
        ReloadChecks(*this, *this).run();
    } catch (Exception *e) {
        // A copy of readFile()'s own error is dropped there; a check's
        // failure becomes the pending error.
        keepError(e);
    }
    // Whatever the checks got to, as one change: other threads saw the
    // previous snapshot all along.
    publish();
    // The hook runs after the publish but with the mutex still held. It must not call reload,
    // afterEachReload or getConfigValue in this thread, since a std::mutex cannot be locked twice.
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
        // A dump that fails is logged and forgotten, so it cannot stop the reload that follows.
        std::unique_ptr<Exception> owned(e);
        logger().log(1, String::empty + e->message);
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
    // Starting from the configured value, not the active one, keeps repeated calls from piling up:
    // with simulation on, cdrecord becomes cdrecord-dummy every time.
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
        // With homeDir /home/BSTserver and a found path /usr/bin/cdrecord, the candidate is
        // /home/BSTserver/bin/cdrecord, which wins if it exists.
        std::string candidate = withoutTrailingSlashes(bin + "/" + last);
        if (exists(candidate)) path = candidate;
    }
    // A private copy has to pass the root check as well. The check comes before setActiveText, so
    // a program that fails it leaves the active value as it was.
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
        // The file belongs to root and this uid is not 0, so the owner's execute bit is of no use;
        // the group's or the others' bit must let the server start it.
        bool byGroup = (st.st_mode & S_IXGRP) != 0 && (int)st.st_gid == gid;
        bool byOthers = (st.st_mode & S_IXOTH) != 0;
        if (byGroup || byOthers) return;
        String fileGroup = groupName((int)st.st_gid);
        throw(new Exception("Cannot run %s as root.", path))
            ->setHint(String(String::empty + "Try one of\n<ul>\n<li>set <b>group=" + fileGroup +
                             "</b> in " + file + "</li>\n<li>set <b>user=root</b> in " + file +
                             "</li></ul>"));
    }
    // Here the program lacks root as owner or the set-user-ID bit. Mode 4750 in the hint sets that
    // bit and lets the group execute the file, which is why the chown names the configured group.
    throw(new Exception("Cannot run %s as root.", path))
        ->setHint(String(String::empty + "Try one of\n<ul>\n<li>run<br>[chown root." +
                         (group ? group : "") + " " + path + "<br>\nchmod 4750 " + path +
                         "]</li>\n<li>set <b>user=root</b> in " + file + "</li></ul>"));
}
