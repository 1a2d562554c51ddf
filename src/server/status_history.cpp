// The session-history ring of the status pages and its counters.
#include "server/status_history.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/html.h"
#include "base/log.h"
#include "config/config.h"

// Turns each finished burn job into a numbered HTML table row and a plain record, kept in two
// rings of at most kRows entries, and adds it to session and device totals. Live jobs arrive
// through addSessionRow and countJob, which sessionEnded calls in turn; loadSessionHistory refills
// the rings from the "sessions" file that sessionEnded appends to. The rings and totals are
// guarded by statusLock, and the reading methods return copies made under it.
const char *const Status::cellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const char *const Status::cellEnd = "</td>";
// Carries its own double quotes, so it follows "bgcolor=" directly.
const char *const Status::cellColour = "\"<i18n>colorTableCellBackground</i18n>\"";

namespace {

constexpr long long kMegabyte = 1048576;
constexpr size_t kWordMax = 79;
constexpr int kLineMax = 4096;

bool isSeparator(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

// "OK" anywhere in the text wins, while the two reservation results must match exactly. Anything
// else is Failed, including the empty result of a loaded line with fewer than eight words.
BurnResult burnResultOf(const char *result) {
    if (strstr(result, "OK") != nullptr) return BurnResult::Ok;
    if (strcmp(result, "reservation cancelled") == 0 || strcmp(result, "reservation timeout") == 0)
        return BurnResult::Cancelled;
    return BurnResult::Failed;
}

Status::Status(Config &cfg) : config(cfg) {
    logger().logVerbose("Status::Status()");
}

void Status::addSessionRow(const char *date, const char *time, const char *user, long long size,
                           const char *result) {
    std::lock_guard<std::mutex> lock(statusLock);
    addRowLocked(date, time, user, size, result);
}

// The caller must hold statusLock. Taking it here would deadlock, as both callers already have it.
void Status::addRowLocked(const char *date, const char *time, const char *user, long long size,
                          const char *result) {
    switch (burnResultOf(result)) {
        case BurnResult::Ok:
            counts.okSessions++;
            // Divided per session, so each remainder is dropped: two burns of 1,500,000 bytes add
            // 1 + 1, not 2.86.
            counts.okMegabytes += size / kMegabyte;
            break;
        case BurnResult::Cancelled:
            counts.cancelledSessions++;
            break;
        case BurnResult::Failed:
            counts.failedSessions++;
            break;
    }
    counts.rowNumber++;
    std::string row;
    row += cellStart + std::to_string(counts.rowNumber) + cellEnd;
    row += cellStart + htmlEscape(date) + cellEnd;
    row += cellStart + htmlEscape(time) + cellEnd;
    // Applied when the row is made: a later change of the setting leaves
    // the stored rows as they are.
    row +=
        std::string("<td align=\"center\" bgcolor=") + cellColour + ">" +
        (config.settings().showUsers ? htmlEscape(user) : std::string("<i18n>anonymous</i18n>")) +
        cellEnd;
    row += std::string("<td align=\"right\" bgcolor=") + cellColour + ">" + std::to_string(size) +
           cellEnd;
    row += cellStart + htmlEscape(result) + cellEnd;
    sessionHistory.push_back(row);
    // The record keeps the texts unescaped, unlike the row. Both rings grow and shrink together,
    // so equal positions describe the same session.
    sessionRecords.push_back(
        {counts.rowNumber, date, time, config.settings().showUsers ? user : "", size, result});
    while ((int)sessionHistory.size() > kRows) sessionHistory.pop_front();
    while ((int)sessionRecords.size() > kRows) sessionRecords.pop_front();
}

// Call before the first live job is added: the counts gathered so far move to the previous totals
// at the end. Device totals are not restored. Without a readable file nothing changes.
void Status::loadSessionHistory() {
    char path[4096];
    snprintf(path, sizeof path, "%s/sessions", orEmpty(config.settings().logDir));
    std::unique_ptr<FILE, int (*)(FILE *)> in(fopen(path, "re"), fclose);
    if (!in) return;
    std::lock_guard<std::mutex> lock(statusLock);
    char line[kLineMax];
    while (fgets(line, sizeof line, in.get())) {
        // The result runs to the end of the line, so a line break left here would become part of
        // it.
        line[strcspn(line, "\r\n")] = 0;
        // The words, and where each begins: the result is the rest of the
        // line from the eighth on, blanks and all.
        std::vector<std::string> words;
        std::vector<size_t> starts;
        size_t i = 0;
        size_t n = strlen(line);
        while (i < n) {
            while (i < n && isSeparator(line[i])) i++;
            if (i >= n) break;
            size_t start = i;
            while (i < n && !isSeparator(line[i])) i++;
            starts.push_back(start);
            words.emplace_back(line + start, i - start);
        }
        long long size;
        // Words 0 to 7 are date, time, user, two durations, bytes, kind and result. A line without
        // a readable byte count is skipped and uses up no row number.
        if (words.size() < 6 || sscanf(words[5].c_str(), "%lld", &size) != 1) continue;
        for (size_t w = 0; w < 3; w++) {
            if (words[w].size() > kWordMax) words[w].resize(kWordMax);
        }
        const char *result = words.size() >= 8 ? line + starts[7] : "";
        addRowLocked(words[0].c_str(), words[1].c_str(), words[2].c_str(), size, result);
    }
    // The loop counted old sessions as if they were new, so their sums move to the previous totals
    // before the counters restart. rowNumber is kept: after 250 loaded lines the next live row is
    // 251.
    counts.previousOkSessions = counts.okSessions;
    counts.previousOkMegabytes = counts.okMegabytes;
    counts.okSessions = 0;
    counts.okMegabytes = 0;
    counts.failedSessions = 0;
    counts.cancelledSessions = 0;
}

void Status::countJob(int writer, int reader, const char *result, long long bytes) {
    BurnResult kind = burnResultOf(result);
    std::lock_guard<std::mutex> lock(statusLock);
    // An index outside 0 to kDevices - 1, such as -1 for no device, becomes null and is skipped. A
    // disc copy credits the same bytes to both its writer and its reader.
    for (DeviceTotals *t : {writer >= 0 && writer < kDevices ? &writers[writer] : nullptr,
                            reader >= 0 && reader < kDevices ? &readers[reader] : nullptr}) {
        if (t == nullptr) continue;
        switch (kind) {
            case BurnResult::Ok:
                t->ok++;
                t->bytes += bytes;
                t->lastOk = time(nullptr);
                break;
            case BurnResult::Cancelled:
                t->cancelled++;
                break;
            case BurnResult::Failed:
                t->failed++;
                break;
        }
    }
}

// The position in the returned vector is the device index, and devices without jobs are included.
std::vector<Status::DeviceTotals> Status::writerTotals() const {
    std::lock_guard<std::mutex> lock(statusLock);
    return std::vector<DeviceTotals>(writers, writers + kDevices);
}

std::vector<Status::DeviceTotals> Status::readerTotals() const {
    std::lock_guard<std::mutex> lock(statusLock);
    return std::vector<DeviceTotals>(readers, readers + kDevices);
}

Status::Totals Status::totals() const {
    std::lock_guard<std::mutex> lock(statusLock);
    return counts;
}

// Oldest row first, since new rows are appended at the back.
std::vector<std::string> Status::rows() const {
    std::lock_guard<std::mutex> lock(statusLock);
    return std::vector<std::string>(sessionHistory.begin(), sessionHistory.end());
}

std::vector<Status::Record> Status::records() const {
    std::lock_guard<std::mutex> lock(statusLock);
    return std::vector<Record>(sessionRecords.begin(), sessionRecords.end());
}
