// The server's configuration: plain settings as fields, one record per
// drive, typed items in a table sorted by name, and the file they are read
// from. The documents written from it are config_document.h's.
//
// A load or reload works on a copy of the settings of its own and then
// publishes an immutable snapshot of them; every other thread reads the
// latest snapshot (settings()) and so never sees a reload half done. Texts
// and snapshots are never freed while the object lives: a reader may still
// hold an older one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/log.h"
#include "base/string.h"
#include "config/config_line.h"

// One typed setting. The three values always have the same class (Integer,
// Boolean or String), fixed at construction.
class ConfigItem {
  public:
    ConfigItem(const char *name, bool value);
    ConfigItem(const char *name, int32_t value);
    ConfigItem(const char *name, const char *value);
    ConfigItem(const ConfigItem &) = delete;
    ConfigItem &operator=(const ConfigItem &) = delete;
    ~ConfigItem();

    // Parses text according to the item's class and stores it as configured
    // and active value, in place: the value objects stay, so a reader
    // holding a reference keeps a valid one.
    void parseValue(const char *text);
    // Stores a new active text; only for String items.
    void setActiveText(const char *text);

    // A C copy of the name that never changes: lookups from several threads
    // must not go through String::c_str, which replaces its cached copy.
    const char *key() const { return nameText; }
    // The active text of a String item as an immutable C text, safe to use
    // from any thread (null for other classes).
    const char *activeText() const { return activeCopy; }

    String name;
    Object *defaultValue;
    Object *configuredValue;
    Object *activeValue;
    int lineNo;

  private:
    void publishActiveText();

    char *nameText;
    char *activeCopy;
    std::vector<char *> retiredTexts;
};

// One drive as the file names it and the reload found it. The texts are
// heap copies owned by the configuration, like the settings' texts, and null
// until something fills them.
struct DriveRecord {
    // "bus,target,lun", or a device path ("/dev/sr0"), which is then its
    // own raw device.
    char *device;
    // What the bus scan, the device overview or a writer's inquiry reported.
    char *model;
    // The device file the disc is read through.
    char *rawDevice;
    // Writers only: where the image of a session for this writer is made.
    char *imageFile;
    // Writers only: model is the drive's own answer to the inquiry rather
    // than a stand-in ("unknown") or the scan's shortened text.
    bool modelFromInquiry;
};

// The writers or the readers: the first count records are in use. A plain
// value, copied whole into every snapshot.
struct DriveList {
    static constexpr int kMax = 10;

    int count;
    DriveRecord drive[kMax];

    DriveRecord &operator[](int index) { return drive[index]; }
    const DriveRecord &operator[](int index) const { return drive[index]; }
    // The index of the first drive in use whose device text, or whose raw
    // device when byRawDevice, is name; -1 when none is.
    int find(const char *name, bool byRawDevice = false) const;
};

// The plain settings, named as their keys, the account they run under and
// the devices. Texts are heap copies that no one changes or frees while the
// configuration lives.
struct ConfigSettings {
    static constexpr int kMaxDevices = DriveList::kMax;

    bool anonymousUse;
    bool burnProof;
    char *cdrdaoArgs;
    char *cdrecordArgs;
    bool copySupport;
    char *debug;
    char *defaultFilesDir;
    int defaultSpeed;
    bool ejectOnDone;
    bool ejectOnReservation;
    char *eMailOnError;
    bool exportArchive;
    // Seconds a greeted protocol client may take for its first command
    // before it is closed; 0 leaves that to idleTimeout.
    int firstCommandTimeout;
    char *group;
    char *homeDir;
    // Seconds a protocol connection may send nothing before it is closed;
    // 0 keeps it open however long it stays silent.
    int idleTimeout;
    bool imageOnTheFly;
    bool laser;
    char *logDir;
    int logLevel;
    char *logoURL;
    // Milliseconds the first delayed login waits after a run of failures
    // from one address; the wait doubles with each further failure up to 8
    // times this. 0 turns the slowing off.
    int loginFailureDelay;
    // Connections of either kind from one address at a time; 0 ("none")
    // puts no bound on one address beyond those on all connections.
    int maxConnectionsPerPeer;
    int maxCopies;
    // Sizes in megabytes are 64-bit: their byte counts must fit in 64 bits.
    int64_t maxMBytesInSpoolDir;
    int64_t maxMBytesPerSession;
    int maxOpenConnections;
    // 0 means "auto": computed by the reload.
    int maxOpenSessions;
    int maxSpeed;
    char *mkisofsArgs;
    // The image program puts files of 4 GiB and more into an image (in
    // several extents, ISO level 3): xorrisofs does, genisoimage does not.
    // Filled by the reload from the program's version lines.
    bool mkisofsWritesLargeFiles = false;
    bool MP3decoding;
    char *organization;
    // Raw device of scan index N: "%d" stands for N.
    char *rawDeviceFormat;
    bool removeSessions;
    int64_t reservedMBytes;
    bool showUsers;
    char *spoolDir;
    uint16_t statusPortNo;
    char *user;
    bool verify;
    int waitForCD;

    int uid;
    int gid;

    // The programs' versions as the reload found them ("cdrecord" and
    // "mkisofs", the others empty, until then).
    char *cdrecordVersion;
    char *mkisofsVersion;
    char *mpg123Version;
    char *ogg123Version;
    char *soxVersion;
    char *cdrdaoVersion;

    // The drives in scan-index order: the index is the writer's or reader's
    // number everywhere (queues, status pages, the spool's image files).
    DriveList readers;
    DriveList writers;
};

// A text setting that may be unset, "" when it is; one read of the setting.
inline const char *orEmpty(const char *text) {
    return text ? text : "";
}

// What one load or reload made, as other threads see it: the settings and
// the active values of the typed items, never changed once published.
class ConfigSnapshot : public ConfigSettings {
  public:
    // The typed items' active values; the item must exist and have the class.
    bool getActiveBoolean(const char *name) const;
    int getActiveInt(const char *name) const;
    const char *getActiveText(const char *name) const;

  private:
    friend class Config;
    struct Value {
        const char *key;
        const char *className;
        int32_t number;
        const char *text;
    };
    const Value &value(const char *name, const char *className, const char *use) const;
    // Sorted by key without regard to case, as the item table.
    std::vector<Value> values;
};

class Config : private ConfigSettings {
  public:
    static constexpr int kMaxItems = 100;
    static constexpr int kMaxDevices = ConfigSettings::kMaxDevices;

    // getConfigValue flags.
    static constexpr int kPrivateCopy = 1;
    static constexpr int kSimulation = 2;
    static constexpr int kRunAsRoot = 4;

    // Builds the defaults, the items and the default account, then loads the
    // file. Never throws: a load error is kept in pendingError.
    explicit Config(const char *configFile, const char *passwdFile = "/etc/passwd",
                    const char *groupFile = "/etc/group");
    Config(const Config &) = delete;
    Config &operator=(const Config &) = delete;
    ~Config();

    // $BSTserverConfig, else "/etc/BSTserver/config".
    static const char *defaultConfigFile();

    // Reads the file again and publishes what it read. Errors are collected
    // into the pending error; when there is one, a copy of it is thrown,
    // owned by the catcher.
    void load();
    // One setting of the file, published at once.
    void parseLine(int lineNo, const char *name, const char *value);

    int find(const char *name) const;
    // Takes over the item; throws "<name> already exists" (item not taken).
    void add(ConfigItem *item);
    int itemCount() const { return items; }
    ConfigItem *item(int index) const { return table[index]; }

    // The item's own text, which a reload assigns in place: only for the
    // thread that reloads. Other threads read getActiveText.
    String &getActiveValue(const char *name);
    // The items' active values of the latest snapshot, for any thread.
    const char *getActiveText(const char *name) const { return settings().getActiveText(name); }
    bool getActiveBoolean(const char *name) const { return settings().getActiveBoolean(name); }
    int getActiveInt(const char *name) const { return settings().getActiveInt(name); }

    // The settings the last load or reload published; the reference stays
    // valid while the configuration lives, and what it shows never changes.
    // A reader that needs several values that belong together takes one
    // snapshot and reads them all from it.
    const ConfigSnapshot &settings() const { return *published.load(std::memory_order_acquire); }
    // Changes the settings as a load does and publishes the result; for
    // tests that need a setting no file can give (a model the drive reports).
    void update(const std::function<void(ConfigSettings &)> &change);
    String &getDefaultValue(const char *name);
    // Computes the active value of a program path item from its configured
    // text, publishes it and returns it.
    String &getConfigValue(const char *name, int flags);

    // Reads the file again and checks the machine against it: account,
    // directories, tools and their versions, drives. Never throws; the first
    // failure is left in pendingError. One reload at a time: a second waits.
    void reload();
    // Runs at the end of every reload from now on, in the reloading thread
    // and under the reload's lock, once the reload has published: the daemon
    // tells its service manager when the error or the drives changed. The
    // hook must not reload.
    void afterEachReload(std::function<void()> hook);
    // Throws unless the configured user can run the program with root rights.
    void checkRunAsRoot(const char *path);
    // The raw device of the device line with the given scan index.
    std::string rawDevicePath(int index) const;
    // True for a device text that is a device path rather than bus,target,lun.
    static bool namedByPath(const char *device) { return device != nullptr && device[0] == '/'; }

    int lookupUser(const char *name);
    int lookupGroup(const char *name);
    String userName(int uid);
    String groupName(int gid);

    // Lets the log read level, topics and directory from this configuration.
    void bindLog(Log &log);

    const char *configFile() const { return configPath.c_str(); }
    // The file's directory with its trailing '/', or empty.
    const char *configDir() const { return configDirectory.c_str(); }
    const char *accountsFile() const { return accountsPath.c_str(); }
    const char *greetingFile() const { return greetingPath.c_str(); }
    const char *waitForCDFile() const { return waitForCDPath.c_str(); }
    const char *passwdFile() const { return passwdPath.c_str(); }
    const char *groupFile() const { return groupPath.c_str(); }

    // Replaces a text setting of the working copy by a heap copy (null stays
    // null). The old text stays allocated until destruction, since a
    // published snapshot may still point to it.
    void setText(char *&slot, const char *value);

    // The error of the last load or reload, or null. The configuration owns
    // it; a reader (the status pages, another thread) holds a reference of
    // its own, so a reload that replaces the error never frees it under that
    // reader. The error is never changed once kept.
    std::shared_ptr<Exception> pendingError() const;
    // Every line the last load refused, in file order, worded as the pending
    // error words the first of them (which is that error). Only for the
    // thread that loads: "BSTserver --check-config" reports them all, while
    // the pending error, which clients see, stays the first.
    const std::vector<std::string> &refusedLines() const { return refused; }

  private:
    // The file read into the working copy, without publishing it; and the
    // working-copy forms of parseLine and getConfigValue.
    void readFile();
    void parseSetting(int lineNo, const char *name, const char *value);
    String &resolveProgram(const char *name, int flags);
    // Makes the working copy, the items' active values and the working
    // error what other threads read. Only for the holder of the reload lock
    // (or the constructor).
    void publish();
    // What publish() would make of the working copy now, unpublished: the
    // configuration file is written from it before the file is read.
    std::unique_ptr<ConfigSnapshot> snapshotOfWorkingCopy() const;
    // The items' active values in the working copy, for the reload itself.
    const char *workingText(const char *name) const;
    bool workingBoolean(const char *name) const;
    int workingInt(const char *name) const;
    void dumpItems();
    // The checks work on the working copy: its settings, the items' working
    // values and the program paths they resolve.
    friend class ReloadChecks;

    ConfigItem *findItem(const char *name) const;
    ConfigItem *requireItem(const char *name) const;
    // Takes the error over: it becomes the working error when there is none
    // yet, else it is deleted. Logs what it keeps. Others see it once it is
    // published.
    void keepError(Exception *e);
    // A copy of the pending error, for the catcher to own and delete.
    [[noreturn]] void throwPending();
    void addDevices(const char *value, bool toWriters);
    bool parsePlain(const char *name, const char *value);
    int lookupId(const std::string &file, const char *name, const char *error);
    String lookupName(const std::string &file, int id);

    std::string configPath;
    std::string configDirectory;
    std::string accountsPath;
    std::string greetingPath;
    std::string waitForCDPath;
    std::string passwdPath;
    std::string groupPath;

    // Under a lock of its own rather than as an atomic shared pointer, whose
    // library form ThreadSanitizer cannot follow.
    mutable std::mutex pendingLock;
    std::shared_ptr<Exception> pending;
    void setPending(std::shared_ptr<Exception> error);
    // The error of the load or reload under way, published with its
    // settings: a reader never sees the error gone while a reload that ends
    // with it again runs. Only for the holder of the reload lock.
    std::shared_ptr<Exception> working;
    std::vector<std::string> refused;
    std::mutex reloading;
    // Set and called under reloading.
    std::function<void()> reloaded;
    ConfigItem *table[kMaxItems];
    int items;
    std::vector<char *> retiredTexts;
    std::atomic<const ConfigSnapshot *> published{nullptr};
    std::vector<std::unique_ptr<const ConfigSnapshot>> snapshots;
    // What the bound log reads: the published level, topics and directory.
    std::atomic<int> logLevelShown{1};
    std::atomic<const char *> debugShown{nullptr};
    std::atomic<const char *> logDirShown{nullptr};
};
