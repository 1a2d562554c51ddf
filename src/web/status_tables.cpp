// The status page's tables: writers, readers, connections, the last burn
// sessions, the spool store and the totals.
#include "web/status_tables.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/version.h"
#include "burn/dvd.h"
#include "burn/options.h"
#include "config/config.h"
#include "config/hint_text.h"
#include "server/context.h"

namespace {

// A cell that names its column: a phone, which shows a row as a block, puts
// the name before the value. The names are message keys.
std::string cell(const char *column, const std::string &text, const char *kind = nullptr) {
    // The text goes into the cell as it stands, so it must already be markup or have passed
    // through htmlEscape. A null column leaves out the data-label, as storeTable and
    // statisticsTable do for their figures, and a null kind leaves out the class.
    std::string out = "<td";
    if (kind != nullptr) out += std::string(" class=\"") + kind + "\"";
    if (column != nullptr) out += std::string(" data-label=\"<i18n>") + column + "</i18n>\"";
    return out + ">" + text + "</td>";
}

// The first cell of a row of figures, which says what they count.
std::string label(const char *key) {
    return std::string("<td><i18n>") + key + "</i18n></td>";
}

std::string number(long long n) {
    return std::string("<td class=\"num\">") + std::to_string(n) + "</td>";
}

// Makes device text from the configuration fit for a cell: a null pointer becomes an empty string,
// and the rest is escaped.
std::string describe(const char *text) {
    return htmlEscape(text ? text : "");
}

// Indexed by a device's state, so the order must follow the values of WriterStatus. The words go
// out in statusJson, in jobJson and as metric labels, and showsProgress and jobStateWords compare
// against them, so a changed word must change there too.
const char *const kStateWords[] = {"free",    "reserved", "blanking",  "imaging",
                                   "writing", "fixating", "verifying", "reading"};

// The range check keeps a state outside the table from reading past its end; such a state is
// reported as "unknown".
const char *stateWord(int state) {
    return state >= 0 && state < 8 ? kStateWords[state] : "unknown";
}

// Limits a configured count to 0..DeviceTable::kSize, because callers use the result to index the
// fixed records of a device table. A negative count gives 0, and a count above kSize gives kSize.
int deviceCount(int configured) {
    return configured < 0 ? 0 : configured > DeviceTable::kSize ? DeviceTable::kSize : configured;
}

// The pointer is loaded once into a local, so the null test and the call to size() see the same
// queue even if another thread changes the pointer in between. No queue counts as length 0.
int queueLength(const std::atomic<ServiceQueue *> &queue) {
    ServiceQueue *q = queue.load();
    return q ? q->size() : 0;
}

// Those in the queue apart from the jobs its devices serve: the first
// entries, one per device, hold or are reserving one.
int waitingIn(const std::atomic<ServiceQueue *> &queue, int devices) {
    // With 5 entries and 2 devices 3 are waiting; with 1 entry and 2 devices the difference is -1,
    // and the answer is 0.
    int waiting = queueLength(queue) - devices;
    return waiting > 0 ? waiting : 0;
}

// Turns one queue into numbered places, starting at 1. The first entries, as many as there are
// devices, are marked as served: with 2 devices, places 1 and 2 are served and place 3 waits. With
// showUsers off the names are dropped here already, so neither the table nor the JSON made from
// the places can show them.
std::vector<StatusPageTables::QueuePlace> placesIn(const std::atomic<ServiceQueue *> &queue,
                                                   const char *device, int devices,
                                                   bool showUsers) {
    std::vector<StatusPageTables::QueuePlace> out;
    ServiceQueue *q = queue.load();
    if (q == nullptr) return out;
    // The names are fetched in one call and the places are counted on that list, so an entry that
    // comes or goes meanwhile cannot shift the numbering halfway through.
    std::vector<std::string> names = q->names();
    for (size_t i = 0; i < names.size(); i++) {
        out.push_back({device, (int)i + 1, (int)i < devices, showUsers ? names[i] : ""});
    }
    return out;
}

// Bytes free for the daemon on the spool's file system; -1 when it cannot
// be looked at.
long long spoolFreeBytes(const char *spool) {
    // f_bavail counts the blocks open to an unprivileged process and f_frsize is the size of one
    // such block. Both are widened before the multiplication so that the product does not overflow
    // on a large disk where those types are narrow.
    struct statvfs fs;
    if (spool == nullptr || statvfs(spool, &fs) != 0) return -1;
    return (long long)fs.f_bavail * (long long)fs.f_frsize;
}

std::string text(const String &s) {
    // The temporary String lives until the std::string has been built from its characters, so the
    // returned value does not point into freed memory.
    return String(s).c_str();
}

// Label values are quoted: a backslash, a quote and a line end are escaped.
std::string labelValue(const std::string &value) {
    std::string out;
    for (char c : value) {
        // The backslash is put in front of the character, which the next statement then adds
        // itself. A line end takes the other way and becomes the two characters backslash and n,
        // since a real one would end the sample's line.
        if (c == '\\' || c == '"') out += '\\';
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- values

std::string oneDecimal(double value) {
    // Returns markup, not plain text: the decimal point is wrapped as a message of its own so that
    // translation can turn it into a comma. The result must therefore not be escaped again.
    char buf[64];
    snprintf(buf, sizeof buf, "%.1f", value);
    std::string out = buf;
    size_t point = out.find('.');
    // Only the point found in the output is replaced; if the C locale writes another separator,
    // the number is left as it is.
    if (point != std::string::npos) out.replace(point, 1, "<i18n>.</i18n>");
    return out;
}

// Divides by 1024 until the value is below 1024 or the largest unit is reached: 1536 bytes become
// 1.5 KB, and 148897792 bytes become 142 MB. Values past the last unit stay in TB. A negative size
// is shown as 0 B.
std::string humanSize(long long bytes) {
    static const char *const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    if (bytes < 1024) return std::to_string(bytes < 0 ? 0 : bytes) + " B";
    double value = (double)bytes;
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        unit++;
    }
    // Three figures at most: 1.4 MB, 14.2 MB, 142 MB.
    if (value >= 99.95) {
        // The limit is 99.95 and not 100 because one decimal would round 99.96 up to 100.0, which
        // has four figures; from here on the value is written without decimals, as 100.
        char buf[32];
        snprintf(buf, sizeof buf, "%.0f", value);
        return std::string(buf) + " " + kUnits[unit];
    }
    return oneDecimal(value) + " " + kUnits[unit];
}

namespace {

// True when the n characters starting at from are all decimal digits. The length is tested first,
// so a string that is too short gives false instead of being read past its end.
bool digits(const std::string &s, size_t from, size_t n) {
    if (s.size() < from + n) return false;
    for (size_t i = from; i < from + n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

}  // namespace

std::string humanDate(const std::string &date) {
    // 20261221 becomes 2026-12-21. Anything but eight digits is handed back unchanged, so callers
    // still have to escape the result for a page.
    if (date.size() != 8 || !digits(date, 0, 8)) return date;
    return date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2);
}

namespace {

// The stored local date and time of day as a moment with its zone; false
// when they are not YYYYMMDD and HH:MM:SS.
bool localMoment(const std::string &date, const std::string &time, struct tm &tm) {
    if (date.size() != 8 || !digits(date, 0, 8) || time.size() != 8 || !digits(time, 0, 2) ||
        time[2] != ':' || !digits(time, 3, 2) || time[5] != ':' || !digits(time, 6, 2))
        return false;
    // Clears the fields left over from the caller before the parts are filled in. The std::stoi
    // calls below cannot throw, because each piece was checked to be two or four digits. tm_year
    // counts from 1900 and tm_mon from 0, so 2026 and month 12 are stored as 126 and 11.
    tm = {};
    tm.tm_year = std::stoi(date.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(date.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(date.substr(6, 2));
    tm.tm_hour = std::stoi(time.substr(0, 2));
    tm.tm_min = std::stoi(time.substr(3, 2));
    tm.tm_sec = std::stoi(time.substr(6, 2));
    // The zone in force on that day, which is not today's across a change
    // to or from summer time.
    tm.tm_isdst = -1;
    // mktime also works out whether summer time applied and fills in the zone, which the callers
    // then print through %Z and %z.
    return mktime(&tm) != (time_t)-1;
}

}  // namespace

// Adds the zone's short name to a stored time, as in 20:14:03 CET. The date is needed only to find
// the zone in force on that day. When the pair cannot be read, or the zone has no name that fits,
// the time is returned as it was stored.
std::string humanTime(const std::string &date, const std::string &time) {
    struct tm tm;
    char zone[16];
    if (!localMoment(date, time, tm) || strftime(zone, sizeof zone, "%Z", &tm) == 0) return time;
    return time + " " + zone;
}

// Gives the stored moment in ISO 8601 form with its offset. An empty string means that the pair
// could not be read; statusJson then leaves out the "at" member.
std::string isoTime(const std::string &date, const std::string &time) {
    struct tm tm;
    char text[64];
    if (!localMoment(date, time, tm) ||
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &tm) == 0)
        return "";
    // %z writes +0100; ISO 8601's extended form, which the rest uses, is +01:00.
    std::string out = text;
    // The offset's last two digits are its minutes, so the colon goes in two characters before the
    // end: +0100 becomes +01:00. The length test keeps the position from wrapping below zero.
    if (out.size() >= 5) out.insert(out.size() - 2, ":");
    return out;
}

// Keeps references only, so the configuration and the server context must outlive this object.
StatusPageTables::StatusPageTables(Config &cfg, ServerContext &context)
    : config(cfg), server(context) {}

// An empty result means either that names are hidden or that no owner is recorded; callers treat
// both alike and leave the name out. The name is not escaped here, as the JSON needs it plain and
// only the table escapes it.
std::string StatusPageTables::ownerOf(const DeviceSnapshot &device) const {
    if (!config.settings().showUsers) return "";
    // The owner's copy: the connection itself may end, or change its names,
    // while the page is made.
    return device.owner;
}

// The model is examined only when modelFromInquiry is set; any other writer counts as not writing
// BD. The index is not checked, so it must be below the configured number of writers.
bool StatusPageTables::writesBD(int i) const {
    const ConfigSnapshot &settings = config.settings();
    return settings.writers[i].modelFromInquiry && modelWritesBD(settings.writers[i].model);
}

// The record's time is the moment at which the reservation runs out. Once it has passed the answer
// stays at 0, so the clock on the page does not turn negative.
long StatusPageTables::secondsLeft(const DeviceSnapshot &device) {
    long left = (long)(device.time - time(nullptr));
    return left > 0 ? left : 0;
}

std::string StatusPageTables::writersTable() {
    // One snapshot per table: a reload may publish meanwhile.
    const ConfigSnapshot &settings = config.settings();
    std::string out;
    int count = settings.writers.count;
    // The records array has kSize entries, so a larger configured count must be cut before the
    // loop. A negative count simply makes no rows.
    if (count > DeviceTable::kSize) count = DeviceTable::kSize;
    for (int i = 0; i < count; i++) {
        // State, percentage, owner and time are read from one copy, so that a row does not mix two
        // moments of a writer that is changing its state.
        const DeviceSnapshot w = server.writerStatus.records[i].snapshot();
        int state = w.state;
        std::string what;
        std::string percent = std::to_string(w.percentDone);
        // The progress bar is the default for the last column. A free writer replaces it with a
        // blank and a reserved one with the time left; the working states keep it.
        std::string last = "<progress max=\"100\" value=\"" + percent +
                           "\" aria-label=\"<i18n>done</i18n>\"></progress>&nbsp;" + percent + "%";
        switch (state) {
            case WriterStatus::kFree:
                what = "<i18n>free</i18n>";
                last = "&nbsp;";
                break;
            case WriterStatus::kReserved: {
                what = "<i18n>reserved</i18n>";
                std::string owner = ownerOf(w);
                if (!owner.empty()) what += " <i18n>by</i18n> " + htmlEscape(owner);
                long left = secondsLeft(w);
                char hms[32];
                // Splits the seconds into hours, minutes and seconds: 3725 gives 3725/3600 = 1, 62
                // % 60 = 2 and 3725 % 60 = 5, shown as 01:02:05. Hours are not wrapped at 24.
                snprintf(hms, sizeof hms, "%02ld:%02ld:%02ld", left / 3600, left / 60 % 60,
                         left % 60);
                last = hms;
                break;
            }
            case WriterStatus::kBlanking:
                what = "<i18n>blanking CD-RW</i18n> (cdrecord)";
                break;
            case WriterStatus::kImaging:
                what = "<i18n>creating image</i18n> (mkisofs)";
                break;
            case WriterStatus::kWriting:
                what = "<i18n>writing</i18n> (cdrecord)";
                break;
            case WriterStatus::kFixating:
                what = "<i18n>fixating</i18n> (cdrecord)";
                break;
            case WriterStatus::kVerifying:
                what = "<i18n>verifying</i18n>";
                break;
            // A state without a case here leaves the state cell empty and keeps the progress bar.
            default:
                break;
        }
        // The model comes from the configuration and is escaped by describe, while what and last
        // are already markup in which the owner's name was escaped on its own.
        out += "<tr>" + cell("No", std::to_string(i + 1), "num") +
               cell("Writer", describe(settings.writers[i].model)) + cell("State", what) +
               cell("Time left / done", last) + "</tr>";
    }
    return out;
}

std::string StatusPageTables::readersTable() {
    const ConfigSnapshot &settings = config.settings();
    std::string out;
    // Without copy support no rows are made, even if readers are configured; statusJson and
    // metrics treat the readers' list the same way.
    if (!settings.copySupport) return out;
    int count = settings.readers.count;
    if (count > DeviceTable::kSize) count = DeviceTable::kSize;
    for (int i = 0; i < count; i++) {
        int state = server.readerStatus.records[i].snapshot().state;
        const char *text = state == WriterStatus::kFree       ? "<i18n>free</i18n>"
                           : state == WriterStatus::kReserved ? "<i18n>reserved</i18n>"
                           : state == WriterStatus::kReading  ? "<i18n>reading</i18n>"
                                                              : "";
        out += "<tr>" + cell("No", std::to_string(i + 1), "num") +
               cell("Reader", describe(settings.readers[i].model)) + cell("State", text) +
               "</tr>\n";
    }
    return out;
}

// Each row sets the present figure beside the configured limit. Without a store the number of
// projects is shown as 0.
std::string StatusPageTables::connectionsTable() {
    const ConfigSnapshot &settings = config.settings();
    Store *store = server.store();
    return "<tr>\n" + label("Connections") + number(server.connectedCount.load()) +
           number(settings.maxOpenConnections) + "</tr><tr>\n" + label("Projects") +
           number(store ? store->activeCount() : 0) + number(settings.maxOpenSessions) + "</tr>\n";
}

// Unlike the other tables this one returns its own head and body, so the template must not add
// them.
std::string StatusPageTables::sessionsTable() {
    std::string out =
        "<thead><tr><th scope=\"col\" class=\"num\"><i18n>No</i18n></th>"
        "<th scope=\"col\"><i18n>Date</i18n></th><th scope=\"col\"><i18n>Time</i18n></th>"
        "<th scope=\"col\"><i18n>User</i18n></th><th scope=\"col\" "
        "class=\"num\"><i18n>Size</i18n></th>"
        "<th scope=\"col\"><i18n>Result</i18n></th></tr></thead>\n<tbody>\n";
    std::vector<Status::Record> records = server.status.records();
    // The list is walked backwards, so the record at its end is shown in the first row.
    for (auto r = records.rbegin(); r != records.rend(); ++r) {
        // The user was left out when the row was made with showUsers off.
        std::string user = r->user.empty() ? "<i18n>anonymous</i18n>" : htmlEscape(r->user);
        out += "<tr>" + cell("No", std::to_string(r->number), "num") +
               cell("Date", htmlEscape(humanDate(r->date))) +
               cell("Time", htmlEscape(humanTime(r->date, r->time))) + cell("User", user) +
               cell("Size", humanSize(r->size), "num") + cell("Result", htmlEscape(r->result)) +
               "</tr>\n";
    }
    // With no records a single cell spans the six columns of the head; a column added above needs
    // a higher colspan here.
    if (records.empty()) {
        out +=
            "<tr><td colspan=\"6\" class=\"empty\"><i18n>No burn sessions yet</i18n></td></tr>\n";
    }
    return out + "</tbody>\n";
}

std::string StatusPageTables::storeTable() {
    const ConfigSnapshot &settings = config.settings();
    Store *store = server.store();
    long long size = store ? store->sizeInKBytes() : 0;
    long long max = store ? store->maxSizeInKBytes() : 0;
    // The store counts in KB, so its sizes are multiplied by 1024 before humanSize, which expects
    // bytes. The limit per project is in MB and is shifted by 20 bits: 700 becomes 734003200
    // bytes, shown as 700 MB. It is widened first, because 2048 shifted that way no longer fits in
    // an int.
    return "<tr>" + label("Space used") + cell(nullptr, humanSize(size * 1024), "num") +
           cell(nullptr, humanSize(max * 1024), "num") + "</tr>\n<tr>" + label("Projects kept") +
           number(store ? store->sessionsTotal() : 0) + "<td></td></tr>\n<tr>" +
           label("Size of one project") + "<td></td>" +
           cell(nullptr, humanSize((long long)settings.maxMBytesPerSession << 20), "num") +
           "</tr>\n";
}

std::string StatusPageTables::statisticsTable() {
    // The totals are taken once, so sessions and megabytes in both rows belong to the same moment.
    // The last column adds what was carried over from before the start to what came since.
    // Megabytes are divided by 1024: 1536 are shown as 1.5.
    Status::Totals t = server.status.totals();
    return "<tr>" + label("Sessions") + number(t.okSessions) +
           number(t.previousOkSessions + t.okSessions) + "</tr>\n" + "<tr>" + label("GB written") +
           cell(nullptr, oneDecimal(t.okMegabytes / 1024.0), "num") +
           cell(nullptr, oneDecimal((t.previousOkMegabytes + t.okMegabytes) / 1024.0), "num") +
           "</tr>\n";
}

// Lists the writers' queue first and then, with copy support, the readers'. Place numbers start
// again at 1 for the readers. queueTable and statusJson both build on this list, so they agree on
// who is served.
std::vector<StatusPageTables::QueuePlace> StatusPageTables::queue() {
    const ConfigSnapshot &settings = config.settings();
    std::vector<QueuePlace> all = placesIn(server.writerQueue, "writer",
                                           deviceCount(settings.writers.count), settings.showUsers);
    if (settings.copySupport) {
        std::vector<QueuePlace> readers = placesIn(
            server.readerQueue, "reader", deviceCount(settings.readers.count), settings.showUsers);
        all.insert(all.end(), readers.begin(), readers.end());
    }
    return all;
}

std::string StatusPageTables::queueTable() {
    std::string out;
    for (const QueuePlace &p : queue()) {
        // The device word set in queue() tells the two lines apart; whatever is not "writer" is
        // shown as a reader.
        bool writer = std::string(p.device) == "writer";
        std::string user = p.user.empty() ? "<i18n>anonymous</i18n>" : htmlEscape(p.user);
        const char *state =
            p.served ? (writer ? "<i18n>has a writer</i18n>" : "<i18n>has a reader</i18n>")
                     : "<i18n>waiting</i18n>";
        out += "<tr>" + cell("For", writer ? "<i18n>a writer</i18n>" : "<i18n>a reader</i18n>") +
               cell("Place", std::to_string(p.place), "num") + cell("User", user) +
               cell("State", state) + "</tr>\n";
    }
    // No row at all means that both queues are empty, and one cell then spans the four columns.
    if (out.empty()) {
        out = "<tr><td colspan=\"4\" class=\"empty\"><i18n>Nobody is waiting</i18n></td></tr>\n";
    }
    return out;
}

// Builds the document from the same sources as the tables, but with raw figures: bytes and KB are
// not rounded, names are not escaped for HTML, and states are the untranslated words of
// kStateWords. Members that do not apply are mostly left out instead of being set to null.
std::string StatusPageTables::statusJson() {
    const ConfigSnapshot &settings = config.settings();
    using nlohmann::json;
    json doc;
    doc["version"] = kVersion;
    doc["uptime"] = (long long)(time(nullptr) - server.startTime);
    // A broken configuration refuses every client: machines watching the
    // station read it here, with what the administrator should change.
    std::shared_ptr<Exception> error = config.pendingError();
    if (error == nullptr) {
        doc["health"] = {{"ok", true}};
    } else {
        doc["health"] = {
            {"ok", false}, {"error", text(error->message)}, {"hint", hintText(text(error->hint))}};
    }
    json writers = json::array();
    for (int i = 0; i < deviceCount(settings.writers.count); i++) {
        const DeviceSnapshot w = server.writerStatus.records[i].snapshot();
        int state = w.state;
        // A writer without a model gets an empty description, since a null pointer must not be
        // turned into a JSON string.
        json one = {{"index", i + 1},
                    {"description", settings.writers[i].model ? settings.writers[i].model : ""},
                    {"state", stateWord(state)},
                    {"percent", w.percentDone},
                    {"fifo", w.fifo},
                    {"writesBD", writesBD(i)}};
        // Job, owner and medium are given only while the writer is not free, so that values a
        // record may still hold from an earlier job are not reported as current.
        if (state != WriterStatus::kFree && w.job > 0) one["job"] = w.job;
        std::string owner = state == WriterStatus::kFree ? "" : ownerOf(w);
        if (!owner.empty()) one["owner"] = owner;
        if (state != WriterStatus::kFree) one["medium"] = mediumName(w.medium);
        if (state == WriterStatus::kReserved) one["secondsLeft"] = secondsLeft(w);
        writers.push_back(one);
    }
    doc["writers"] = writers;
    json readers = json::array();
    // Copy support is part of the loop's condition, so "readers" is still present as an empty
    // array when copying is off, and programs need not test for the key.
    for (int i = 0; settings.copySupport && i < deviceCount(settings.readers.count); i++) {
        const DeviceSnapshot r = server.readerStatus.records[i].snapshot();
        int state = r.state;
        json one = {{"index", i + 1},
                    {"description", settings.readers[i].model ? settings.readers[i].model : ""},
                    {"state", stateWord(state)}};
        std::string owner = state == WriterStatus::kFree ? "" : ownerOf(r);
        if (!owner.empty()) one["owner"] = owner;
        readers.push_back(one);
    }
    doc["readers"] = readers;
    json line = json::array();
    for (const QueuePlace &p : queue()) {
        // The place counts from 1 within its own device. A user is added below only when there is
        // a name to show.
        json one = {{"device", p.device}, {"place", p.place}, {"waiting", !p.served}};
        if (!p.user.empty()) one["user"] = p.user;
        line.push_back(one);
    }
    // Who holds or waits for which kind of device, in order.
    doc["queue"] = line;
    doc["queues"] = {
        {"writers", queueLength(server.writerQueue)},
        {"readers", queueLength(server.readerQueue)},
        {"writersWaiting", waitingIn(server.writerQueue, deviceCount(settings.writers.count))},
        {"readersWaiting", waitingIn(server.readerQueue, deviceCount(settings.readers.count))}};
    Store *store = server.store();
    doc["connections"] = {{"open", server.connectedCount.load()},
                          {"max", settings.maxOpenConnections}};
    doc["projects"] = {{"open", store ? store->activeCount() : 0},
                       {"max", settings.maxOpenSessions}};
    // Without a store the three figures taken from it are 0. freeBytes is -1 when the spool's file
    // system cannot be examined, so a reader of the document must not take that for a size.
    doc["store"] = {{"projects", store ? store->sessionsTotal() : 0},
                    {"usedKBytes", store ? store->sizeInKBytes() : 0},
                    {"maxKBytes", store ? store->maxSizeInKBytes() : 0},
                    {"maxMBytesPerProject", settings.maxMBytesPerSession},
                    {"freeBytes", spoolFreeBytes(settings.spoolDir)}};
    json sessions = json::array();
    std::vector<Status::Record> records = server.status.records();
    // In the same order as the page's table, from the end of the list to its beginning.
    for (auto r = records.rbegin(); r != records.rend(); ++r) {
        json one = {{"number", r->number},
                    {"date", r->date},
                    {"time", r->time},
                    {"size", r->size},
                    {"result", r->result}};
        if (!r->user.empty()) one["user"] = r->user;
        // "date" and "time" stay as stored; "at" gives the same moment in one value with its zone,
        // and is missing when they cannot be read as a date and a time.
        std::string when = isoTime(r->date, r->time);
        if (!when.empty()) one["at"] = when;
        sessions.push_back(one);
    }
    doc["sessions"] = sessions;
    Status::Totals t = server.status.totals();
    doc["totals"] = {{"okSinceStart", t.okSessions},
                     {"failedSinceStart", t.failedSessions},
                     {"cancelledSinceStart", t.cancelledSessions},
                     {"okOverall", t.previousOkSessions + t.okSessions},
                     {"megabytesSinceStart", t.okMegabytes},
                     {"megabytesOverall", t.previousOkMegabytes + t.okMegabytes}};
    // Names and error texts are bytes from outside: what is not UTF-8 is
    // replaced rather than allowed to make the document fail.
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Gathers what jobSection and jobJson show, so that page and document derive a job's state by the
// same rules. The job's phase decides first, and only a job that is neither ended nor waiting is
// looked up in its writer's record. facts.known tells the callers whether there is anything to
// show.
StatusPageTables::JobFacts StatusPageTables::jobFacts(int number) {
    JobFacts facts;
    // Numbers below 1 are turned away before the job book is asked. The book fills in facts.job,
    // and the rest of this method works on that.
    if (number < 1 || !server.jobs.find(number, facts.job)) return facts;
    facts.known = true;
    const JobBook::Job &job = facts.job;
    int writers = deviceCount(config.settings().writers.count);
    if (job.phase == JobBook::kEnded) {
        facts.state = "ended";
    } else if (job.phase == JobBook::kWaiting) {
        facts.state = "waiting";
        ServiceQueue *queue = server.writerQueue.load();
        // Positions count from 0, so the head of the line is shown as place 1. A position that is
        // not below the queue's size means the job is not in this line, and then no place is set.
        int at = queue ? queue->position(job.queueNumber) : 0;
        // A copy waits for its reader before it joins the writers' line.
        if (queue && at < queue->size()) facts.place = at + 1;
    } else if (job.writer >= 0 && job.writer < writers) {
        // One copy taken under the record's lock: its figures are this job's
        // only while the record names the job; once the writer is let go
        // they may be the next job's.
        const DeviceSnapshot w = server.writerStatus.records[job.writer].snapshot();
        // For example, if job 7 was let go and the writer's record now names job 8, the test
        // fails, the state stays empty and job 7 is reported as "ending" instead of with the
        // figures of job 8.
        if (w.job == number && w.state != WriterStatus::kFree) {
            facts.state = stateWord(w.state);
            facts.percent = w.percentDone;
            facts.fifo = w.fifo;
            facts.secondsLeft = secondsLeft(w);
        }
    }
    // Between the release of its writer and its end.
    if (facts.state.empty()) facts.state = "ending";
    return facts;
}

namespace {

// "2026-12-21 20:14:03 CET" in the daemon's zone.
std::string humanMoment(time_t t) {
    // A time of 0 or less stands for a moment that has not been set and gives an empty string, not
    // a date in 1970. localtime_r fills the caller's own struct, so threads do not share a buffer.
    struct tm tm;
    char text[64];
    if (t <= 0 || localtime_r(&t, &tm) == nullptr ||
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &tm) == 0)
        return "";
    return text;
}

// The counterpart of humanMoment for the JSON document, with the offset written as +01:00 and the
// same empty result for an unset time.
std::string isoMoment(time_t t) {
    struct tm tm;
    char text[64];
    if (t <= 0 || localtime_r(&t, &tm) == nullptr ||
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &tm) == 0)
        return "";
    std::string out = text;
    out.insert(out.size() - 2, ":");
    return out;
}

// attributes: of the value's cell, each with its blank before it.
std::string jobRow(const char *key, const std::string &value, const std::string &attributes = "") {
    // The value and the attributes are inserted unchanged: the caller escapes text that comes from
    // outside and passes markup as it is.
    return std::string("<tr><th scope=\"row\"><i18n>") + key + "</i18n></th><td" + attributes +
           ">" + value + "</td></tr>\n";
}

// What the page's script compares with the job's document to tell that the
// page shows an older state.
std::string shownState(const std::string &state, int writer) {
    // Joins the state and the writer's number counted from 1, or 0 when there is none: writer
    // index 2 while writing gives writing/3, and a waiting job gives waiting/0. The parts match
    // the "state" and "writer" members of jobJson, so a change of form here has to be followed by
    // the script.
    return state + "/" + std::to_string(writer >= 0 ? writer + 1 : 0);
}

// Decides for both the page and the JSON whether a percentage is given, so the two stay alike.
// Waiting, reserved and ending jobs have none.
bool showsProgress(const std::string &state) {
    return state == "blanking" || state == "imaging" || state == "writing" || state == "fixating" ||
           state == "verifying" || state == "reading";
}

// The words of a running job's state on its page.
const char *jobStateWords(const std::string &state) {
    static const std::pair<const char *, const char *> kWords[] = {
        {"waiting", "<i18n>waiting for a writer</i18n>"},
        {"ending", "<i18n>ending</i18n>"},
        {"reserved", "<i18n>reserved</i18n>: <i18n>insert a disc</i18n>"},
        {"blanking", "<i18n>blanking CD-RW</i18n> (cdrecord)"},
        {"imaging", "<i18n>creating image</i18n> (mkisofs)"},
        {"writing", "<i18n>writing</i18n> (cdrecord)"},
        {"fixating", "<i18n>fixating</i18n> (cdrecord)"},
        {"verifying", "<i18n>verifying</i18n>"},
        {"reading", "<i18n>reading</i18n>"},
    };
    // A state without an entry in the table gives an empty text, and the page then shows an empty
    // state cell.
    for (const auto &[word, text] : kWords) {
        if (state == word) return text;
    }
    return "";
}

}  // namespace

std::string StatusPageTables::jobSection(int number) {
    JobFacts facts = jobFacts(number);
    if (!facts.known) return "";
    const ConfigSnapshot &settings = config.settings();
    const JobBook::Job &job = facts.job;
    // The kind is part of the message key, as in "job " followed by the kind, so a new kind needs
    // a message of its own to be translated.
    std::string out = jobRow("Job", "<i18n>job " + job.kind + "</i18n>");
    if (settings.showUsers) out += jobRow("User", htmlEscape(job.owner));
    out += jobRow("Started", htmlEscape(humanMoment(job.started)));
    // The writer's index is checked against the present settings, because a reload may have left
    // fewer writers than there were when the job began.
    if (job.writer >= 0 && job.writer < deviceCount(settings.writers.count)) {
        std::string model = describe(settings.writers[job.writer].model);
        // Shows the number counted from 1 and then the model, as in "2 – model"; without a model
        // the dash is left out as well.
        out += jobRow("Writer",
                      std::to_string(job.writer + 1) + (model.empty() ? "" : " &ndash; ") + model);
    }
    const std::string &state = facts.state;
    // An ended job shows its end, its result and possibly an error, and returns before the rows
    // for state, place, time and progress, which describe a job still under way.
    if (state == "ended") {
        out += jobRow("Ended", htmlEscape(humanMoment(job.ended)));
        out += jobRow(
            "Result",
            "<span class=\"result-" + job.result + "\"><i18n>job " + job.result + "</i18n></span>",
            " id=\"job-result\"");
        if (!job.error.empty()) out += jobRow("Error", htmlEscape(job.error));
        return out;
    }
    // data-state holds what the page was made from, so that it can be compared later with the
    // job's document.
    out += jobRow("State", jobStateWords(state),
                  " id=\"job-state\" data-state=\"" + shownState(state, job.writer) + "\"");
    // A waiting job without a known place, such as a copy that is still waiting for its reader,
    // gets no such row.
    if (state == "waiting" && facts.place > 0)
        out += jobRow("Place", std::to_string(facts.place), " id=\"job-place\"");
    if (state == "reserved") {
        long left = facts.secondsLeft;
        char hms[32];
        snprintf(hms, sizeof hms, "%02ld:%02ld:%02ld", left / 3600, left / 60 % 60, left % 60);
        out += jobRow("Time left", hms, " id=\"job-left\"");
    }
    if (showsProgress(state)) {
        std::string percent = std::to_string(facts.percent);
        out += jobRow("Done",
                      "<progress max=\"100\" value=\"" + percent +
                          "\" aria-label=\"<i18n>done</i18n>\"></progress>&nbsp;<span>" + percent +
                          "%</span>",
                      " id=\"job-done\"");
    }
    return out;
}

std::string StatusPageTables::jobJson(int number) {
    using nlohmann::json;
    JobFacts facts = jobFacts(number);
    // An empty string, not an empty document, marks a job that is not known, just as in
    // jobSection.
    if (!facts.known) return "";
    const JobBook::Job &job = facts.job;
    json doc = {{"job", job.number},
                {"kind", job.kind},
                {"state", facts.state},
                {"started", isoMoment(job.started)}};
    if (config.settings().showUsers) doc["owner"] = job.owner;
    // Counted from 1 as on the page. The member is missing until the job has a writer.
    if (job.writer >= 0) doc["writer"] = job.writer + 1;
    if (facts.place > 0) doc["place"] = facts.place;
    if (facts.state == "reserved") doc["secondsLeft"] = facts.secondsLeft;
    if (showsProgress(facts.state)) {
        doc["percent"] = facts.percent;
        doc["fifo"] = facts.fifo;
    }
    // End and result are given only for an ended job; the error text is added only when there is
    // one.
    if (facts.state == "ended") {
        doc["ended"] = isoMoment(job.ended);
        doc["result"] = job.result;
        if (!job.error.empty()) doc["error"] = job.error;
    }
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// One block of series after another, each with its own lines; not yet split.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
std::string StatusPageTables::metrics() {
    const ConfigSnapshot &settings = config.settings();
    std::string out;
    // Writes the two header lines of a metric. It has to be called before the samples of that
    // name, since the text format wants HELP and TYPE ahead of them and a metric's lines kept
    // together.
    auto metric = [&out](const char *name, const char *type, const char *help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    // The name may already carry its labels in braces. Values are whole numbers, so sizes are
    // given in bytes and times in seconds.
    auto sample = [&out](const std::string &name, long long value) {
        out += name + " " + std::to_string(value) + "\n";
    };
    // The error is fetched once, so bst_up and bst_config_error are always opposites within one
    // answer.
    std::shared_ptr<Exception> error = config.pendingError();
    metric("bst_up", "gauge", "1 while the station serves clients, 0 while it refuses them.");
    sample("bst_up", error == nullptr ? 1 : 0);
    metric("bst_config_error", "gauge",
           "1 while the configuration has an error (see /status.json for its text).");
    sample("bst_config_error", error == nullptr ? 0 : 1);
    metric("bst_build_info", "gauge", "The running version, as a label; always 1.");
    sample(std::string("bst_build_info{version=\"") + labelValue(kVersion) + "\"}", 1);

    int writers = deviceCount(settings.writers.count);
    // With copying off the count is 0, and the readers' metrics keep their header lines but have
    // no samples.
    int readers = settings.copySupport ? deviceCount(settings.readers.count) : 0;
    int byState[8] = {0};
    for (int i = 0; i < writers; i++) {
        int state = server.writerStatus.records[i].snapshot().state;
        // The check protects the eight counters from a state outside the table; such a writer is
        // counted nowhere.
        if (state >= 0 && state < 8) byState[state]++;
    }
    metric("bst_writers", "gauge", "Writers by what they are doing.");
    // Stops at 7 to leave out "reading", the last word, which belongs to readers. States without a
    // writer are still written, as 0, so that a series does not vanish when its last writer moves
    // on.
    for (int s = 0; s < 7; s++)
        sample(std::string("bst_writers{state=\"") + kStateWords[s] + "\"}", byState[s]);

    // One series per device and state, 1 for the state it is in: the form
    // of an enumeration that queries can sum and compare.
    auto stateSeries = [&](const char *name, const char *label, const DeviceTable &table, int count,
                           int states) {
        for (int i = 0; i < count; i++) {
            // The state is read once per device, so at most one of its series is 1, even if the
            // device changes state while the lines are written.
            int state = table.records[i].snapshot().state;
            for (int s = 0; s < states; s++) {
                // Maps the series number to a state. Writers pass 7 and use it directly, free to
                // verifying. Readers pass 3, and 0, 1 and 2 then stand for free, reserved and
                // reading, which is not next to the other two in the table.
                int word = states == 3 ? (s == 2 ? WriterStatus::kReading : s) : s;
                sample(std::string(name) + "{" + label + "=\"" + std::to_string(i + 1) +
                           "\",state=\"" + kStateWords[word] + "\"}",
                       state == word ? 1 : 0);
            }
        }
    };
    auto resultSeries = [&](const char *name, const char *label,
                            const std::vector<Status::DeviceTotals> &totals, int count) {
        // totals is indexed without a check, so it must hold at least count entries.
        for (int i = 0; i < count; i++) {
            std::string device = std::string(label) + "=\"" + std::to_string(i + 1) + "\"";
            sample(std::string(name) + "{" + device + ",result=\"ok\"}", totals[i].ok);
            sample(std::string(name) + "{" + device + ",result=\"failed\"}", totals[i].failed);
            sample(std::string(name) + "{" + device + ",result=\"cancelled\"}",
                   totals[i].cancelled);
        }
    };
    // Taken once for the burns, bytes and last success below, so that the three metrics describe
    // the same moment for each writer.
    std::vector<Status::DeviceTotals> writerTotals = server.status.writerTotals();
    metric("bst_writer_state", "gauge", "1 for what each writer is doing, 0 for the rest.");
    stateSeries("bst_writer_state", "writer", server.writerStatus, writers, 7);
    metric("bst_writer_writes_bd", "gauge", "1 for a writer whose inquiry says it writes BD.");
    for (int i = 0; i < writers; i++)
        sample("bst_writer_writes_bd{writer=\"" + std::to_string(i + 1) + "\"}",
               writesBD(i) ? 1 : 0);
    metric(
        "bst_writer_medium", "gauge",
        "1 for the medium the job on each writer asked for, 0 for the rest and on a free writer.");
    for (int i = 0; i < writers; i++) {
        const DeviceSnapshot w = server.writerStatus.records[i].snapshot();
        // The medium counts only while the writer is not free, since the record may still hold one
        // from before; a free writer gets 0 for each medium.
        bool busy = w.state != WriterStatus::kFree;
        int current = w.medium;
        // Each medium listed gets a line, and a medium that is not in the list leaves a busy
        // writer with 0 throughout. A new medium has to be added here to be seen.
        for (int m : {kMediumCDR, kMediumDVDplusRW, kMediumDVDplusR, kMediumBDR, kMediumBDRE})
            sample(std::string("bst_writer_medium{writer=\"") + std::to_string(i + 1) +
                       "\",medium=\"" + mediumName(m) + "\"}",
                   busy && current == m ? 1 : 0);
    }
    metric("bst_writer_burns_total", "counter",
           "Burns of each writer since start-up by result; a reservation given up before a "
           "disc came is cancelled, not failed.");
    resultSeries("bst_writer_burns_total", "writer", writerTotals, writers);
    metric("bst_writer_written_bytes_total", "counter",
           "Bytes of each writer's burns that went well, since start-up.");
    for (int i = 0; i < writers; i++) {
        sample("bst_writer_written_bytes_total{writer=\"" + std::to_string(i + 1) + "\"}",
               writerTotals[i].bytes);
    }
    metric("bst_writer_last_success_timestamp_seconds", "gauge",
           "When each writer's last burn that went well ended (Unix time); 0 before the first.");
    for (int i = 0; i < writers; i++) {
        sample(
            "bst_writer_last_success_timestamp_seconds{writer=\"" + std::to_string(i + 1) + "\"}",
            (long long)writerTotals[i].lastOk);
    }
    metric("bst_reader_state", "gauge", "1 for what each reader is doing, 0 for the rest.");
    stateSeries("bst_reader_state", "reader", server.readerStatus, readers, 3);
    metric("bst_reader_copies_total", "counter", "Copies read from each reader by result.");
    resultSeries("bst_reader_copies_total", "reader", server.status.readerTotals(), readers);

    metric("bst_queue_length", "gauge", "Connections waiting for or holding a device.");
    sample("bst_queue_length{queue=\"writers\"}", queueLength(server.writerQueue));
    sample("bst_queue_length{queue=\"readers\"}", queueLength(server.readerQueue));
    metric("bst_queue_waiting", "gauge",
           "Connections waiting for a device, apart from the jobs the devices serve.");
    // The configured count of readers is used here even when copying is off, as in statusJson, so
    // both report the same figure.
    sample("bst_queue_waiting{queue=\"writers\"}", waitingIn(server.writerQueue, writers));
    sample("bst_queue_waiting{queue=\"readers\"}",
           waitingIn(server.readerQueue, deviceCount(settings.readers.count)));
    metric("bst_connections", "gauge", "Open protocol connections.");
    sample("bst_connections", server.connectedCount.load());
    metric("bst_connections_max", "gauge", "Protocol connections allowed at once.");
    sample("bst_connections_max", settings.maxOpenConnections);
    Store *store = server.store();
    metric("bst_spool_used_bytes", "gauge", "Bytes the spool holds.");
    // The store counts in KB and the metric is in bytes, hence the factor of 1024.
    sample("bst_spool_used_bytes", store ? store->sizeInKBytes() * 1024 : 0);
    metric("bst_spool_limit_bytes", "gauge", "Bytes the spool may hold.");
    sample("bst_spool_limit_bytes", store ? store->maxSizeInKBytes() * 1024 : 0);
    long long free = spoolFreeBytes(settings.spoolDir);
    // When the file system cannot be examined the metric is left out with its header lines, so
    // that -1 does not reach a graph or an alarm as a number of bytes.
    if (free >= 0) {
        metric("bst_spool_filesystem_free_bytes", "gauge",
               "Bytes free for the daemon on the spool's file system.");
        sample("bst_spool_filesystem_free_bytes", free);
    }
    metric("bst_received_bytes_total", "counter", "Upload bytes received since start-up.");
    sample("bst_received_bytes_total", server.bytesReceived.load());
    // These totals are fetched apart from the per-writer ones above, so a burn that ends in
    // between may show here and not yet there.
    Status::Totals t = server.status.totals();
    metric("bst_burns_total", "counter", "Burn sessions finished since start-up, by result.");
    sample("bst_burns_total{result=\"ok\"}", t.okSessions);
    sample("bst_burns_total{result=\"failed\"}", t.failedSessions);
    sample("bst_burns_total{result=\"cancelled\"}", t.cancelledSessions);
    metric("bst_uptime_seconds", "gauge", "Seconds since start-up.");
    sample("bst_uptime_seconds", (long long)(time(nullptr) - server.startTime));
    return out;
}
