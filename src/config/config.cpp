// The configuration items, their defaults and the reading of the configuration file.
#include "config/config.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/config_document.h"

namespace {

// Values are held through an Object pointer, so the class is found with isInstanceOf and the
// matching delete is chosen. A new value class needs a branch here, or its objects are not
// released. Null is accepted.
void deleteValue(Object *value) {
    if (value == nullptr) return;
    // Object has no virtual destructor: delete through the concrete class.
    if (value->isInstanceOf("Integer")) {
        delete static_cast<Integer *>(value);
    } else if (value->isInstanceOf("Boolean")) {
        delete static_cast<Boolean *>(value);
    } else if (value->isInstanceOf("String")) {
        delete static_cast<String *>(value);
    }
}

// Null stays null, which settings such as logoURL use for unset. The copy comes from strdup, so it
// must be released with free, as the destructors do.
char *copyText(const char *text) {
    return text ? strdup(text) : nullptr;
}

// Lets a unique_ptr close the stream on each way out of a function, including a throw from a
// parser. fclose is not reached for a failed fopen, since unique_ptr skips its deleter for null.
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The plain keys' conversion: strtol semantics over the whole value.
int plainInteger(const char *value) {
    // An empty value counts as 0, so a line "logLevel=" sets level 0 rather than being refused.
    if (*value == 0) return 0;
    // strtol reports overflow through errno alone and does not clear it on success, so a stale
    // ERANGE would refuse a good number.
    errno = 0;
    char *end = nullptr;
    long v = strtol(value, &end, 10);
    // Refuses text without digits ("abc"), trailing characters ("12x", and "12 " with its blank
    // too), and numbers outside int. The INT_MIN and INT_MAX tests matter where long is wider than
    // int and the cast would cut the value.
    if (end == value || *end != 0 || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        throw new Exception("invalid integer value");
    }
    return (int)v;
}

// A size in megabytes: anything from 0 up to the count whose bytes still
// fit in 64 bits; the store computes in bytes and kilobytes from it.
constexpr long long kMaxMBytes = INT64_MAX / 1048576;

// Works like plainInteger() but in 64 bits. The upper limit is 8796093022207: one megabyte more,
// multiplied by 1048576, would no longer fit in a signed 64-bit number. negativeAllowed lifts the
// lower bound only; a negative number too small for long long is still refused through ERANGE.
int64_t plainMegabytes(const char *value, bool negativeAllowed = false) {
    if (*value == 0) return 0;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(value, &end, 10);
    if (end == value || *end != 0) throw new Exception("invalid integer value");
    if (errno == ERANGE || v > kMaxMBytes || (v < 0 && !negativeAllowed))
        throw new Exception("out of range (0 to %lld MBytes)", kMaxMBytes);
    return v;
}

// One device text "bus,target,lun"; blanks around the numbers are allowed,
// anything else makes the part invalid.
bool scanDevice(const std::string &part, int out[3]) {
    // strtol skips blanks before a number itself, so the loops here only skip those before a comma
    // and after the last number. " 1, 2 ,3" gives 1, 2, 3; "1,2" fails because the third round
    // finds the end of the text instead of a comma. On failure, out may be partly filled and must
    // not be used.
    const char *p = part.c_str();
    for (int i = 0; i < 3; i++) {
        if (i > 0) {
            while (*p == ' ' || *p == '\t') p++;
            if (*p != ',') return false;
            p++;
        }
        errno = 0;
        char *end = nullptr;
        long v = strtol(p, &end, 10);
        // No progress means that a number is absent, as in "0,,1".
        if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
        out[i] = (int)v;
        p = end;
    }
    while (*p == ' ' || *p == '\t') p++;
    // Anything left over, such as a fourth number, makes the whole part invalid.
    return *p == 0;
}

// A device named by its file ("/dev/sr0"), without the blanks around it;
// "" when the part is no such name. The name goes onto the tools' command
// lines as dev=NAME and into the ';'-joined lists of the configuration
// document: blanks, quotes and control characters have no place in it.
std::string devicePath(const std::string &part) {
    // A part like "0,1,0" fails the slash test and returns "", which tells addDevices() to try
    // scanDevice() instead. A name refused further down also returns "", and scanDevice() then
    // rejects it because it starts with a slash.
    size_t b = part.find_first_not_of(" \t");
    if (b == std::string::npos || part[b] != '/') return "";
    size_t e = part.find_last_not_of(" \t");
    std::string path = part.substr(b, e - b + 1);
    // A lone "/" names no device, hence the minimum of two characters.
    if (path.size() < 2 || path.size() > 255) return "";
    for (unsigned char c : path) {
        // The outer blanks are already cut off, so a blank found here lies inside the name.
        // Reading the bytes as unsigned char keeps those above 127 from looking like control
        // characters.
        if (c <= ' ' || c == 127 || c == '\'' || c == '"' || c == '\\') return "";
    }
    return path;
}

// Selects the conversion in parsePlain() and thereby which member pointer of a PlainKey is used. A
// new kind needs a case in that switch; without one its key would be accepted and its value
// ignored.
enum class Kind {
    Flag,
    Number,
    Megabytes,
    Text,
    OptionalText,  // "none" means unset
    NumberOrAuto,  // "auto" is 0
    NumberOrNone,  // "none" is 0, and so is "auto" of older files
    MailAddress,   // optional; an argument of the mail program
    Reserved,
    StatusPort,
    RaiseLevel,
    User,
    Group,
    Home,
    Writers,
    Readers,
};

// One key of the file that is stored in a ConfigSettings field instead of a ConfigItem. At most
// one of the member pointers is set, and it must suit the kind, because parsePlain() follows it
// without a null test. The level is used by RaiseLevel alone.
struct PlainKey {
    const char *name;
    Kind kind;
    bool ConfigSettings::*flag;
    int ConfigSettings::*number;
    char *ConfigSettings::*text;
    int level;
    int64_t ConfigSettings::*megabytes = nullptr;
};

PlainKey flagKey(const char *name, bool ConfigSettings::*field) {
    return {name, Kind::Flag, field, nullptr, nullptr, 0};
}
PlainKey numberKey(const char *name, int ConfigSettings::*field, Kind kind = Kind::Number) {
    return {name, kind, nullptr, field, nullptr, 0};
}
PlainKey megabytesKey(const char *name, int64_t ConfigSettings::*field,
                      Kind kind = Kind::Megabytes) {
    return {name, kind, nullptr, nullptr, nullptr, 0, field};
}
PlainKey textKey(const char *name, char *ConfigSettings::*field, Kind kind = Kind::Text) {
    return {name, kind, nullptr, nullptr, field, 0};
}
// For kinds whose case in parsePlain() names its target itself, so there is no member pointer to
// follow.
PlainKey specialKey(const char *name, Kind kind, int level = 0) {
    return {name, kind, nullptr, nullptr, nullptr, level};
}

// Built once, on the first call, and searched from front to back, so the order of the entries is
// free. Several names may share a kind: CDwriter, CDwriters and cdrecordDevArg all append to the
// writers list.
const std::vector<PlainKey> &plainKeys() {
    static const std::vector<PlainKey> keys = {
        flagKey("anonymousUse", &ConfigSettings::anonymousUse),
        flagKey("burnProof", &ConfigSettings::burnProof),
        textKey("cdrdaoArgs", &ConfigSettings::cdrdaoArgs),
        textKey("cdrecordArgs", &ConfigSettings::cdrecordArgs),
        specialKey("cdrecordDevArg", Kind::Writers),
        specialKey("CDwriter", Kind::Writers),
        specialKey("CDwriters", Kind::Writers),
        specialKey("CDROM", Kind::Readers),
        specialKey("CDROMs", Kind::Readers),
        flagKey("copySupport", &ConfigSettings::copySupport),
        textKey("debug", &ConfigSettings::debug),
        textKey("defaultFilesDir", &ConfigSettings::defaultFilesDir),
        numberKey("defaultSpeed", &ConfigSettings::defaultSpeed),
        flagKey("ejectOnDone", &ConfigSettings::ejectOnDone),
        flagKey("ejectOnReservation", &ConfigSettings::ejectOnReservation),
        textKey("eMailOnError", &ConfigSettings::eMailOnError, Kind::MailAddress),
        flagKey("exportArchive", &ConfigSettings::exportArchive),
        numberKey("firstCommandTimeout", &ConfigSettings::firstCommandTimeout),
        specialKey("group", Kind::Group),
        textKey("homeDir", &ConfigSettings::homeDir, Kind::Home),
        numberKey("idleTimeout", &ConfigSettings::idleTimeout),
        flagKey("imageOnTheFly", &ConfigSettings::imageOnTheFly),
        flagKey("laser", &ConfigSettings::laser),
        textKey("logDir", &ConfigSettings::logDir),
        numberKey("logLevel", &ConfigSettings::logLevel),
        numberKey("loginFailureDelay", &ConfigSettings::loginFailureDelay),
        textKey("logoURL", &ConfigSettings::logoURL, Kind::OptionalText),
        specialKey("logRequests", Kind::RaiseLevel, 3),
        specialKey("logSubProcess", Kind::RaiseLevel, 5),
        specialKey("logVerbose", Kind::RaiseLevel, 4),
        numberKey("maxConnectionsPerPeer", &ConfigSettings::maxConnectionsPerPeer,
                  Kind::NumberOrNone),
        numberKey("maxCopies", &ConfigSettings::maxCopies),
        megabytesKey("maxMBytesInSpoolDir", &ConfigSettings::maxMBytesInSpoolDir),
        megabytesKey("maxMBytesPerSession", &ConfigSettings::maxMBytesPerSession),
        numberKey("maxOpenConnections", &ConfigSettings::maxOpenConnections),
        numberKey("maxOpenSessions", &ConfigSettings::maxOpenSessions, Kind::NumberOrAuto),
        numberKey("maxSpeed", &ConfigSettings::maxSpeed),
        textKey("mkisofsArgs", &ConfigSettings::mkisofsArgs),
        flagKey("MP3decoding", &ConfigSettings::MP3decoding),
        textKey("organization", &ConfigSettings::organization),
        textKey("rawDeviceFormat", &ConfigSettings::rawDeviceFormat),
        flagKey("removeSessions", &ConfigSettings::removeSessions),
        megabytesKey("reservedMBytes", &ConfigSettings::reservedMBytes, Kind::Reserved),
        flagKey("showUsers", &ConfigSettings::showUsers),
        textKey("spoolDir", &ConfigSettings::spoolDir),
        specialKey("statusPortNo", Kind::StatusPort),
        specialKey("user", Kind::User),
        flagKey("verify", &ConfigSettings::verify),
        numberKey("waitForCD", &ConfigSettings::waitForCD),
    };
    return keys;
}

// Splits a passwd/group line into its ':' fields (newline removed).
std::vector<std::string> fields(const char *line) {
    // "cdwriter:x:33:" becomes four fields, the last one empty. An empty line becomes one empty
    // field, so callers have to check the count before they index.
    std::string l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t colon = l.find(':', start);
        out.push_back(
            l.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- ConfigItem

ConfigItem::ConfigItem(const char *n, bool value)
    : name(n),
      defaultValue(new Boolean(value)),
      configuredValue(new Boolean(value)),
      activeValue(new Boolean(value)),
      lineNo(-1),
      nameText(strdup(n)),
      activeCopy(nullptr) {}

// The three values are separate objects because parseValue() changes two of them and the
// destructor deletes each. A lineNo of -1 means that no line of the file has set the item.
// activeCopy stays null, as it is kept for String items only.
ConfigItem::ConfigItem(const char *n, int32_t value)
    : name(n),
      defaultValue(new Integer(value)),
      configuredValue(new Integer(value)),
      activeValue(new Integer(value)),
      lineNo(-1),
      nameText(strdup(n)),
      activeCopy(nullptr) {}

// activeCopy is plain text that can be handed to readers while the String itself is changed. A
// null value is shown as "<null>".
ConfigItem::ConfigItem(const char *n, const char *value)
    : name(n),
      defaultValue(new String(value)),
      configuredValue(new String(value)),
      activeValue(new String(value)),
      lineNo(-1),
      nameText(strdup(n)),
      activeCopy(strdup(value ? value : "<null>")) {}

ConfigItem::~ConfigItem() {
    deleteValue(defaultValue);
    deleteValue(configuredValue);
    deleteValue(activeValue);
    free(nameText);
    free(activeCopy);
    // Replaced texts live exactly as long as the item, so a pointer obtained earlier must not be
    // used after it.
    for (char *t : retiredTexts) free(t);
}

// The type the item was created with decides how the text is read. The number or flag is converted
// into a local first, so a conversion that throws leaves both values as they were. defaultValue is
// not touched, which lets callers tell a changed setting from an unchanged one.
void ConfigItem::parseValue(const char *text) {
    if (activeValue->isInstanceOf("Boolean")) {
        bool v = parseBoolean(text);
        static_cast<Boolean *>(configuredValue)->value = v;
        static_cast<Boolean *>(activeValue)->value = v;
    } else if (activeValue->isInstanceOf("Integer")) {
        int32_t v = parseInteger(text);
        static_cast<Integer *>(configuredValue)->value = v;
        static_cast<Integer *>(activeValue)->value = v;
    } else {
        *static_cast<String *>(configuredValue) = text;
        *static_cast<String *>(activeValue) = text;
        publishActiveText();
    }
}

// Changes the active value alone; configuredValue keeps what the file said. Items of another type
// are left alone without an error.
void ConfigItem::setActiveText(const char *text) {
    if (!activeValue->isInstanceOf("String")) return;
    *static_cast<String *>(activeValue) = text;
    publishActiveText();
}

// Has to follow every change of a String item's active value, or readers keep getting the old
// text. The previous copy is retired instead of freed, because a published snapshot may still
// point to it.
void ConfigItem::publishActiveText() {
    String copy(*static_cast<String *>(activeValue));
    const char *now = copy.c_str();
    // Equal text keeps its pointer, so reading an unchanged file again adds nothing to
    // retiredTexts.
    if (activeCopy != nullptr && strcmp(activeCopy, now) == 0) return;
    if (activeCopy != nullptr) retiredTexts.push_back(activeCopy);
    activeCopy = strdup(now);
}

// ---------------------------------------------------------------- Config

const char *Config::defaultConfigFile() {
    // The environment variable wins as soon as it exists, even when it is empty, since only null
    // selects the built-in path.
    const char *env = getenv("BSTserverConfig");
    return env ? env : "/etc/BSTserver/config";
}

// Sets the defaults, fills the item table, looks up the account, publishes, and only then reads
// the file. The order matters: load() needs the table to recognise names, and the lookups need the
// passwd and group paths. An Exception from load() does not leave the constructor; it is kept for
// pendingError(), so the object exists even with a bad file.
Config::Config(const char *file, const char *passwdFile, const char *groupFile)
    : ConfigSettings(),
      configPath(file ? file : defaultConfigFile()),
      passwdPath(passwdFile),
      groupPath(groupFile),
      table(),
      items(0) {
    // The settings without a file.
    anonymousUse = true;
    burnProof = false;
    cdrdaoArgs = copyText("--source-driver generic-mmc-raw --driver generic-mmc");
    cdrecordArgs = copyText("");
    copySupport = true;
    debug = copyText("");
    defaultFilesDir = copyText("/etc/BSTserver/default_files");
    defaultSpeed = 4;
    ejectOnDone = true;
    ejectOnReservation = true;
    eMailOnError = nullptr;
    exportArchive = true;
    firstCommandTimeout = 120;
    // Null only until the account lookup below fills in a name; the same holds for user.
    group = nullptr;
    homeDir = copyText("/home/BSTserver");
    idleTimeout = 3600;
    imageOnTheFly = true;
    laser = true;
    logDir = copyText("/var/log/BSTserver");
    logLevel = 1;
    logoURL = nullptr;
    maxConnectionsPerPeer = 0;
    maxCopies = 10;
    maxMBytesInSpoolDir = 1600;
    maxMBytesPerSession = 800;
    maxOpenConnections = 10;
    // The same value that "auto" gives in the file.
    maxOpenSessions = 0;
    maxSpeed = 8;
    mkisofsArgs = copyText("");
    MP3decoding = true;
    organization = copyText("unknown");
    rawDeviceFormat = copyText("/dev/scd%d");
    removeSessions = false;
    reservedMBytes = 10;
    showUsers = true;
    spoolDir = copyText("/var/spool/BSTserver");
    statusPortNo = 0;
    user = nullptr;
    verify = true;
    waitForCD = 10;
    uid = 0;
    gid = 0;
    cdrecordVersion = copyText("cdrecord");
    mkisofsVersion = copyText("mkisofs");
    mpg123Version = copyText("");
    ogg123Version = copyText("");
    soxVersion = copyText("");
    cdrdaoVersion = copyText("");
    readers.count = 0;
    writers.count = 0;

    size_t slash = configPath.rfind('/');
    // The slash is kept, so "/etc/BSTserver/config" gives "/etc/BSTserver/" and the accounts file
    // "/etc/BSTserver/accounts". A path without a slash gives "", and the companion files are then
    // looked for in the current directory.
    configDirectory = slash == std::string::npos ? "" : configPath.substr(0, slash + 1);
    accountsPath = configDirectory + "accounts";
    greetingPath = configDirectory + "greeting";
    waitForCDPath = configDirectory + "waitForCD";

    ConfigItem *defaults[] = {
        new ConfigItem("audioCDSupport", true),
        new ConfigItem("cdrdao", false),
        new ConfigItem("cdrdaoPath", "cdrdao"),
        new ConfigItem("cdrecordPath", "cdrecord"),
        // The waits for a disc in percent of their length; tests shorten them.
        new ConfigItem("discWaitPercent", (int32_t)100),
        new ConfigItem("DVDplusRW_formatPath", "dvd+rw-format"),
        new ConfigItem("DVDSupport", true),
        new ConfigItem("exportDir", "/etc/BSTserver/export"),
        new ConfigItem("gracetime", (int32_t)9),
        new ConfigItem("growisofsPath", "growisofs"),
        new ConfigItem("maxVerifySpeed", (int32_t)64),
        new ConfigItem("mkisofsPath", "mkisofs"),
        new ConfigItem("mpg123Path", "mpg123"),
        new ConfigItem("ogg123Path", "ogg123"),
        new ConfigItem("overburnSupport", false),
        new ConfigItem("overburnSupportArgs", "-dao -overburn"),
        new ConfigItem("portNo", (int32_t)12411),
        // Empty: every address of both families; else the one to bind.
        new ConfigItem("listenAddress", ""),
        // The encrypted port, 0 for none; its certificate chain and key
        // (PEM), and the address the plain port's pages send browsers to.
        new ConfigItem("tlsPort", (int32_t)0),
        new ConfigItem("tlsCertificateFile", ""),
        new ConfigItem("tlsKeyFile", ""),
        new ConfigItem("tlsURL", ""),
        new ConfigItem("setSchedulerPath", "/usr/bin/setScheduler"),
        new ConfigItem("simulation", false),
        new ConfigItem("soxPath", "sox"),
        new ConfigItem("useUTF8", false),
        new ConfigItem("verifyPath", "/usr/bin/BSTverify"),
        new ConfigItem("emberdeskDir", "emberdesk"),
    };
    // add() sorts each item into place, so this list can stand in any order.
    for (ConfigItem *it : defaults) {
        try {
            add(it);
        } catch (Exception *e) {
            std::unique_ptr<Exception> owned(e);
            // add() throws before it stores anything, so a refused item still belongs to this
            // loop. After a successful add the table owns the item and the destructor deletes it.
            delete it;
        }
    }

    try {
        // The lookup comes before setText(): if it throws, the name has not been changed and the
        // handler sets id and name together.
        gid = lookupGroup("cdwriter");
        setText(group, "cdwriter");
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        gid = 0;
        // Without an entry for id 0 in the group file, groupName() returns "0", so group is not
        // left null.
        String name = groupName(0);
        setText(group, name.c_str());
    }
    try {
        uid = lookupUser("cdwriter");
        setText(user, "cdwriter");
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        uid = 0;
        String name = userName(0);
        setText(user, name.c_str());
    }

    // Readers find a snapshot from the start, the defaults until the file is read.
    publish();
    try {
        load();
    } catch (Exception *e) {
        // Whatever load() throws is ours now: a copy of its pending error,
        // or another error, which becomes the pending one if there is none.
        keepError(e);
        // load() published before it threw, so an error that keepError() took just now has not
        // reached pendingError() yet.
        setPending(working);
    }
}

Config::~Config() {
    for (int i = 0; i < items; i++) delete table[i];
    // The settings base does not free its texts; this list does. A new text setting must be added
    // here, while values it held earlier are freed through retiredTexts.
    for (char **slot : {&cdrdaoArgs,    &cdrecordArgs,  &debug,           &defaultFilesDir,
                        &eMailOnError,  &group,         &homeDir,         &logDir,
                        &logoURL,       &mkisofsArgs,   &organization,    &rawDeviceFormat,
                        &spoolDir,      &user,          &cdrecordVersion, &mkisofsVersion,
                        &mpg123Version, &ogg123Version, &soxVersion,      &cdrdaoVersion}) {
        free(*slot);
    }
    for (DriveList *list : {&readers, &writers}) {
        // Visits the slots beyond count as well, because readFile() sets the count to 0 but leaves
        // the device texts in place for reuse.
        for (DriveRecord &drive : list->drive) {
            for (char *text : {drive.device, drive.model, drive.rawDevice, drive.imageFile}) {
                free(text);
            }
        }
    }
    for (char *t : retiredTexts) free(t);
}

// The way to replace a text setting: snapshots share these pointers, so the old text is retired
// and lives until the destructor runs. Assigning to the slot directly would lose the old text, and
// freeing it could break a reader.
void Config::setText(char *&slot, const char *value) {
    if (slot == value) return;
    // Keeps the pointer when the text is equal, so repeated loads of the same file do not let
    // retiredTexts grow.
    if (slot != nullptr && value != nullptr && strcmp(slot, value) == 0) return;
    if (slot != nullptr) retiredTexts.push_back(slot);
    slot = copyText(value);
}

// Passes the addresses of the three atomics, not their values, so that what publish() stores later
// can be seen through them.
void Config::bindLog(Log &log) {
    log.bindSettings(&logLevelShown, &debugShown, &logDirShown);
}

// Copies the plain settings in one assignment and then one entry per item. Table order is kept on
// purpose: ConfigSnapshot::value() searches by halves and relies on keys sorted without regard to
// case. Texts are shared by pointer, which is why replaced ones are retired.
std::unique_ptr<ConfigSnapshot> Config::snapshotOfWorkingCopy() const {
    auto next = std::make_unique<ConfigSnapshot>();
    static_cast<ConfigSettings &>(*next) = *this;
    next->values.reserve(items);
    for (int i = 0; i < items; i++) {
        ConfigItem *it = table[i];
        // Starts as a String entry and is replaced when the item is an Integer or a Boolean. A
        // Boolean is stored as number 0 or 1.
        ConfigSnapshot::Value v = {it->key(), "String", 0, it->activeText()};
        if (it->activeValue->isInstanceOf("Integer")) {
            v = {it->key(), "Integer", static_cast<Integer *>(it->activeValue)->value, nullptr};
        } else if (it->activeValue->isInstanceOf("Boolean")) {
            v = {it->key(), "Boolean", static_cast<Boolean *>(it->activeValue)->value, nullptr};
        }
        next->values.push_back(v);
    }
    return next;
}

// Callers hold the reloading lock; the constructor's own call needs none, as no other thread has
// the object yet. Readers take no lock, so a snapshot must not be changed once it is stored in
// published.
void Config::publish() {
    // The container keeps the older snapshots too, so a reader still using one does not lose it
    // when a newer one appears.
    const ConfigSnapshot *next = snapshots.emplace_back(snapshotOfWorkingCopy()).get();
    // Release order makes the finished contents visible to a thread that loads the pointer with
    // acquire order.
    published.store(next, std::memory_order_release);
    logLevelShown.store(logLevel, std::memory_order_relaxed);
    // debug and logDir are pointers, so their characters must be visible before the address is;
    // the plain number logLevel gets by with relaxed order.
    debugShown.store(debug, std::memory_order_release);
    logDirShown.store(logDir, std::memory_order_release);
    setPending(working);
}

// The change runs under the reloading lock, which is not recursive: calling update(), load() or
// parseLine() from inside it would deadlock. If the change throws, no snapshot is published here.
void Config::update(const std::function<void(ConfigSettings &)> &change) {
    std::lock_guard<std::mutex> hold(reloading);
    change(*this);
    publish();
}

// Takes ownership of the error. The first one wins: while working is set, later errors are deleted
// without being logged.
void Config::keepError(Exception *e) {
    std::unique_ptr<Exception> owned(e);
    if (working != nullptr) return;
    // The error that refuses every client: the journal files it as one.
    logger().error(String::empty + e->message);
    working.reset(owned.release());
}

// Uses a lock of its own, so a client asking for the error does not wait while the file is being
// read. The shared pointer keeps the error alive even if another replaces it meanwhile.
std::shared_ptr<Exception> Config::pendingError() const {
    std::lock_guard<std::mutex> hold(pendingLock);
    return pending;
}

void Config::setPending(std::shared_ptr<Exception> error) {
    std::lock_guard<std::mutex> hold(pendingLock);
    pending = std::move(error);
}

// Throws a copy, because whoever catches an Exception deletes it, while working must survive. Call
// it only when working is set.
void Config::throwPending() {
    throw new Exception(*working);
}

void Config::load() {
    std::lock_guard<std::mutex> hold(reloading);
    try {
        readFile();
    } catch (Exception *) {
        // Publishes on failure as well: the lines that were accepted take effect, and the pending
        // error becomes visible along with them. The rethrow passes ownership of the exception to
        // the caller.
        publish();
        throw;
    }
    publish();
}

// Runs with the reloading lock held. The three files are created if missing, each in its own try
// so that one failure does not stop the others, and then the configuration is read line by line
// into the working copy. Values are not set back to their defaults first, so a setting whose line
// was removed keeps its current value.
void Config::readFile() {
    auto missing = [](const std::string &path) {
        struct stat st;
        // An empty file counts as missing and is written anew.
        return stat(path.c_str(), &st) != 0 || st.st_size == 0;
    };
    try {
        if (missing(configPath))
            ConfigDocument(*snapshotOfWorkingCopy()).createFile(configPath.c_str());
    } catch (Exception *e) {
        keepError(e);
    }
    try {
        if (missing(greetingPath)) createGreeting(greetingPath.c_str());
    } catch (Exception *e) {
        keepError(e);
    }
    try {
        if (missing(waitForCDPath)) createWaitForCD(waitForCDPath.c_str());
    } catch (Exception *e) {
        keepError(e);
    }

    // The "e" closes the descriptor on exec, so tools started by the server do not inherit it.
    FilePtr in(fopen(configPath.c_str(), "re"));
    if (!in) {
        keepError(new Exception("can't open configFile %s", configPath.c_str()));
        // Throws whichever error was kept first, which may be one from creating the files above
        // rather than this one.
        throwPending();
    }
    // Forgets which lines set the items in the previous pass; otherwise a second load would refuse
    // each of them as already set.
    for (int i = 0; i < items; i++) table[i]->lineNo = -1;
    refused.clear();
    // addDevices() appends, so without the reset each load would add the same drives again.
    readers.count = 0;
    writers.count = 0;

    // Pieces of at most 1023 characters: a longer line is read, numbered and
    // judged piece by piece.
    char piece[1024];
    int lineNo = 0;
    String name;
    String value;
    while (fgets(piece, sizeof piece, in.get()) != nullptr) {
        // A line of 1500 characters is read as two pieces and advances the number by two, so the
        // lines after it are reported one higher than an editor shows.
        lineNo++;
        splitConfigLine(piece, name, value);
        // Only a line with both parts empty is skipped. A value without a name goes on and is
        // refused as an unknown symbol.
        if (name.length() == 0 && value.length() == 0) continue;
        try {
            std::string n = name.c_str();
            std::string v = value.c_str();
            parseSetting(lineNo, n.c_str(), v.c_str());
        } catch (Exception *e) {
            std::unique_ptr<Exception> owned(e);
            String text(String::empty + "error in " + configPath.c_str() + ": line " + lineNo +
                        ": \"" + name + "=" + value + "\": " + e->message);
            // Every refused line is listed, but only the first becomes the pending error. Reading
            // continues, so good lines after a bad one still take effect.
            refused.push_back(text.c_str());
            if (working == nullptr) keepError(new Exception(text));
        }
    }
    in.reset();
    // An error kept by an earlier step or an earlier load also ends the call here, after all lines
    // have been applied.
    if (working != nullptr) throwPending();
}

void Config::parseLine(int lineNo, const char *name, const char *value) {
    std::lock_guard<std::mutex> hold(reloading);
    try {
        parseSetting(lineNo, name, value);
    } catch (Exception *) {
        // A setting can fail halfway: "0,0,0;x" adds the first drive before the second part is
        // refused. Publishing here keeps the snapshot equal to the working copy.
        publish();
        throw;
    }
    publish();
}

// Looks in the item table first, then among the plain keys, and finally gives retired names a
// message that says what to do. The caller must hold the reloading lock and publish afterwards.
void Config::parseSetting(int lineNo, const char *name, const char *value) {
    ConfigItem *it = findItem(name);
    if (it != nullptr) {
        // Only table items are checked for repetition. A plain key may occur again: its last value
        // counts, and device keys add to their list.
        if (it->lineNo >= 0) {
            throw new Exception(String::empty + it->name + " already set in line " + it->lineNo);
        }
        it->parseValue(value);
        // Recorded after the value was accepted, so a refused line does not block a correct one
        // further down.
        it->lineNo = lineNo;
        return;
    }
    if (parsePlain(name, value)) return;
    if (strcasecmp(name, "imageFile") == 0 || strcasecmp(name, "mkisofsMArg") == 0) {
        throw new Exception("now internal, remove line");
    }
    if (strcasecmp(name, "maxStoreMBs") == 0) {
        throw new Exception(": use maxMBytesInSpoolDir (see BSTserver/config.eg)");
    }
    if (strcasecmp(name, "speed") == 0) throw new Exception("use defaultSpeed and maxSpeed");
    throw new Exception("unknown symbol");
}

// False means solely that the name is unknown; a bad value throws. Names are compared without
// regard to case.
bool Config::parsePlain(const char *name, const char *value) {
    const PlainKey *key = nullptr;
    for (const PlainKey &k : plainKeys()) {
        if (strcasecmp(k.name, name) == 0) {
            key = &k;
            break;
        }
    }
    if (key == nullptr) return false;

    switch (key->kind) {
        case Kind::Flag:
            // The arrow binds more tightly than the member-pointer operator, so this takes
            // key->flag first and applies it to this object.
            this->*key->flag = parseBoolean(value);
            break;
        case Kind::Number:
            this->*key->number = plainInteger(value);
            break;
        case Kind::Megabytes:
            this->*key->megabytes = plainMegabytes(value);
            break;
        case Kind::NumberOrAuto:
            this->*key->number = strcasecmp(value, "auto") == 0 ? 0 : plainInteger(value);
            break;
        case Kind::NumberOrNone:
            this->*key->number = strcasecmp(value, "none") == 0 || strcasecmp(value, "auto") == 0
                                     ? 0
                                     : plainInteger(value);
            break;
        case Kind::Reserved: {
            // Below 10 (negative too) means the least that must stay free.
            int64_t v = plainMegabytes(value, true);
            // 5 and -3 both become 10, while 25 stays 25.
            reservedMBytes = v <= 9 ? 10 : v;
            break;
        }
        case Kind::StatusPort: {
            // Refused rather than cut to 16 bits, which would open another port.
            int v = plainInteger(value);
            if (v < 0 || v > 65535) throw new Exception("invalid integer value");
            statusPortNo = (uint16_t)v;
            break;
        }
        case Kind::RaiseLevel:
            // Can raise the level but not lower it, so the order of lines counts: logVerbose=yes
            // after logLevel=2 gives 4, while logLevel=2 after logVerbose=yes gives 2.
            if (parseBoolean(value) && logLevel < key->level) logLevel = key->level;
            break;
        case Kind::Group:
            // The lookup throws for an unknown name before anything is stored, so gid and group
            // stay a matching pair. The user case works the same way.
            gid = lookupGroup(value);
            setText(group, value);
            break;
        case Kind::User:
            uid = lookupUser(value);
            setText(user, value);
            break;
        case Kind::Home:
            setText(homeDir, value);
            // Programs started later inherit HOME from the environment; the 1 replaces a value
            // that is already there.
            setenv("HOME", value, 1);
            break;
        case Kind::Text:
            setText(this->*key->text, value);
            break;
        case Kind::OptionalText:
            setText(this->*key->text, strcasecmp(value, "none") == 0 ? nullptr : value);
            break;
        case Kind::MailAddress: {
            if (strcasecmp(value, "none") == 0) {
                setText(this->*key->text, nullptr);
                break;
            }
            // The address goes to the mail program as an argument: nothing it
            // could take for an option, no blanks, no control characters.
            bool bad = *value == 0 || *value == '-';
            for (const char *p = value; *p; p++) {
                unsigned char c = (unsigned char)*p;
                // The cast makes bytes above 127 positive; as signed characters they would compare
                // below the blank and be refused.
                if (c <= ' ' || c == 127) bad = true;
            }
            if (bad) throw new Exception("invalid e-mail address");
            setText(this->*key->text, value);
            break;
        }
        case Kind::Writers:
            addDevices(value, true);
            break;
        case Kind::Readers:
            addDevices(value, false);
            break;
    }
    return true;
}

// Splits at semicolons and appends one drive per part: "0,0,0;/dev/sr1" fills two slots. Drives
// added before a bad part stay in the list when the call throws.
void Config::addDevices(const char *value, bool toWriters) {
    // Leaves the list as it is; drives from earlier lines are not removed.
    if (strcasecmp(value, "auto") == 0) return;
    DriveList &list = toWriters ? writers : readers;
    std::string all = value;
    size_t start = 0;
    while (true) {
        size_t semi = all.find(';', start);
        std::string part =
            all.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        // Tested before the slot is touched, so a list that is already full refuses the next part
        // instead of writing past its end.
        if (list.count >= DriveList::kMax) throw new Exception("invalid value");
        std::string path = devicePath(part);
        if (!path.empty()) {
            setText(list[list.count].device, path.c_str());
        } else {
            int n[3];
            // An empty part fails here, so a semicolon at the end of the value is refused as well.
            if (!scanDevice(part, n)) throw new Exception("invalid value");
            char text[64];
            // Writes the numbers back without blanks, so " 1, 2 ,3" is stored as "1,2,3". Three
            // ints, two commas and the final zero need at most 36 characters.
            snprintf(text, sizeof text, "%d,%d,%d", n[0], n[1], n[2]);
            setText(list[list.count].device, text);
        }
        // Counted only once the slot has its device text, so a refused part leaves no half-filled
        // entry within the count.
        list.count++;
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
}

// Halves the range on each round, which works only because add() keeps the table sorted with the
// same strcasecmp comparison. Returns -1 for an unknown name. An index is good until the next
// add(), which may shift the entries.
int Config::find(const char *name) const {
    int low = 0;
    int high = items - 1;
    while (low <= high) {
        int mid = (low + high) / 2;
        int c = strcasecmp(table[mid]->key(), name);
        if (c == 0) return mid;
        if (c < 0) {
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    return -1;
}

// Takes ownership only when it returns normally; after a throw the item is still the caller's.
// Names that differ only in case count as duplicates.
void Config::add(ConfigItem *item) {
    if (find(item->key()) >= 0) {
        throw new Exception(String::empty + item->name + " already exists");
    }
    if (items >= kMaxItems) throw new Exception("invalid value");
    int pos = 0;
    while (pos < items && strcasecmp(table[pos]->key(), item->key()) <= 0) pos++;
    // Moves the entries from the end backwards, so none is overwritten before it has been copied.
    for (int i = items; i > pos; i--) table[i] = table[i - 1];
    table[pos] = item;
    items++;
}

ConfigItem *Config::findItem(const char *name) const {
    int i = find(name);
    return i < 0 ? nullptr : table[i];
}

// For callers that cannot go on without the item; findItem() is for those to whom an unknown name
// is a normal answer.
ConfigItem *Config::requireItem(const char *name) const {
    ConfigItem *it = findItem(name);
    if (it == nullptr) throw new Exception(String::empty + name + " does not exist");
    return it;
}

// Hands out the working String itself, not a copy. A change made through the reference does not
// reach activeCopy, so use setActiveText() where readers have to see the new text.
String &Config::getActiveValue(const char *name) {
    ConfigItem *it = requireItem(name);
    if (!it->activeValue->isInstanceOf("String")) {
        throw new Exception("invalid item in getActiveValue");
    }
    return *static_cast<String *>(it->activeValue);
}

// Reads the working copy, which may be ahead of the published snapshot while a load is running.
// The same goes for workingBoolean() and workingInt().
const char *Config::workingText(const char *name) const {
    ConfigItem *it = requireItem(name);
    if (!it->activeValue->isInstanceOf("String")) {
        throw new Exception("invalid item in getActiveValue");
    }
    return it->activeText();
}

bool Config::workingBoolean(const char *name) const {
    ConfigItem *it = requireItem(name);
    if (!it->activeValue->isInstanceOf("Boolean")) {
        throw new Exception("invalid item in getActiveBoolean");
    }
    return static_cast<Boolean *>(it->activeValue)->value;
}

int Config::workingInt(const char *name) const {
    ConfigItem *it = requireItem(name);
    if (!it->activeValue->isInstanceOf("Integer")) {
        throw new Exception("invalid item in getActiveInt");
    }
    return static_cast<Integer *>(it->activeValue)->value;
}

// The published counterpart of find() and requireItem(): an unknown name or a wrong type throws.
// The use text only names the accessor in the message.
const ConfigSnapshot::Value &ConfigSnapshot::value(const char *name, const char *className,
                                                   const char *use) const {
    auto at =
        std::lower_bound(values.begin(), values.end(), name,
                         [](const Value &v, const char *n) { return strcasecmp(v.key, n) < 0; });
    // lower_bound returns the first key that is not smaller, which may be a different name, so
    // equality has to be tested separately.
    if (at == values.end() || strcasecmp(at->key, name) != 0) {
        throw new Exception(String::empty + name + " does not exist");
    }
    if (strcmp(at->className, className) != 0) throw new Exception("invalid item in %s", use);
    return *at;
}

// The pointer stays good after later reloads because replaced texts are retired, but not beyond
// the life of the Config.
const char *ConfigSnapshot::getActiveText(const char *name) const {
    return value(name, "String", "getActiveValue").text;
}

bool ConfigSnapshot::getActiveBoolean(const char *name) const {
    return value(name, "Boolean", "getActiveBoolean").number != 0;
}

int ConfigSnapshot::getActiveInt(const char *name) const {
    return value(name, "Integer", "getActiveInt").number;
}

String &Config::getDefaultValue(const char *name) {
    ConfigItem *it = requireItem(name);
    if (!it->defaultValue->isInstanceOf("String")) {
        throw new Exception("invalid item in getDefaultValue");
    }
    return *static_cast<String *>(it->defaultValue);
}

// ---------------------------------------------------------------- accounts

int Config::lookupId(const std::string &file, const char *name, const char *error) {
    // A file that can't be opened ends in the same exception as a name that isn't in it.
    FilePtr in(fopen(file.c_str(), "re"));
    if (in) {
        char line[1024];
        while (fgets(line, sizeof line, in.get()) != nullptr) {
            std::vector<std::string> f = fields(line);
            // A line without an id field names no id (it must not become 0).
            if (f.size() < 3 || f[0] != name) continue;
            // The first line with the name decides: "cdwriter:x:33:" yields 33. The third field is
            // the id in both the passwd and the group format.
            return parseInteger(f[2].c_str());
        }
    }
    throw new Exception(String::empty + error + name);
}

// The reverse of lookupId(), but it does not fail: without a match or a readable file the id
// itself is returned as text. Ids are compared as text, so a field "033" does not match 33.
String Config::lookupName(const std::string &file, int id) {
    char decimal[16];
    snprintf(decimal, sizeof decimal, "%d", id);
    FilePtr in(fopen(file.c_str(), "re"));
    if (in) {
        char line[1024];
        while (fgets(line, sizeof line, in.get()) != nullptr) {
            std::vector<std::string> f = fields(line);
            if (f.size() >= 3 && f[2] == decimal) return String(f[0].c_str());
        }
    }
    return String(decimal);
}

int Config::lookupUser(const char *name) {
    // Searches the passwd file given to the constructor, not the system's account database, so
    // accounts known only to a directory service are not found.
    return lookupId(passwdPath, name, "unknown user: ");
}

int Config::lookupGroup(const char *name) {
    return lookupId(groupPath, name, "unknown group: ");
}

String Config::userName(int id) {
    return lookupName(passwdPath, id);
}

String Config::groupName(int id) {
    return lookupName(groupPath, id);
}
