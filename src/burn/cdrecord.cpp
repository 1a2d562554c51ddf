// The cdrecord output parser: turns each line of cdrecord into medium facts,
// progress and the cause of a failure.
#include "burn/cdrecord.h"

#include <cstdio>
#include <cstring>

#include "base/exception.h"
#include "burn/devices.h"
#include "burn/medium.h"
#include "config/config.h"

namespace {

bool startsWith(const char *line, const char *prefix) {
    return strncmp(line, prefix, strlen(prefix)) == 0;
}

bool contains(const char *line, const char *part) {
    return strstr(line, part) != nullptr;
}

}  // namespace

Cdrecord::Cdrecord(Config &config, int writerIndex, MediumState *medium)
    : Process(config.getActiveText("cdrecordPath")), medium(medium) {
    addArg("dev=%s", writerDevice(config, writerIndex));
}

Cdrecord::Cdrecord(Config &config, const char *device)
    : Process(config.getActiveText("cdrecordPath")), medium(nullptr) {
    addArg("dev=%s", device);
}

const char *Cdrecord::readLine(int timeoutSeconds) {
    const char *line = Process::readLine(timeoutSeconds);
    if (line) parse(line);
    return line;
}

// The rows are tried in order and the first that matches wins. A blank in a
// scan format matches any run of blanks, so wodim's padded columns and the
// older single-blank forms both scan.
void Cdrecord::parse(const char *line) {
    kind = 0;
    int a = 0, b = 0, c = 0, d = 0;
    int n;

    if ((n = sscanf(line, "Blocks total: %d Blocks current: %d Blocks remaining: %d", &a, &b,
                    &c)) >= 1) {
        if (medium) {
            medium->blocksTotal = a;
            if (n >= 2) medium->blocksCurrent = b;
            if (n >= 3) medium->blocksRemaining = c;
        }
        kind = 1;
    } else if (contains(line, "Cannot read first writable address")) {
        throw new Exception("can't read first writable address");
    } else if (contains(line, "Cannot read session offset")) {
        // A blank disc: readMsinfo makes 0,0 of it.
    } else if (contains(line, "Cannot read TOC header") || contains(line, "Cannot read TOC/PMA")) {
        // A blank disc as well: readTOC sees no track.
    } else if (sscanf(line, "CDB: %x", &a) == 1) {
        currentCdb = a;
        if (a >= 0 && a <= 255) {
            CdbRecord &r = commands[a];
            r.senseKey = r.senseCode = r.qualifier = 0;
            r.text[0] = '\0';
            r.hasText = false;
        }
    } else if (startsWith(line, "cmd finished")) {
        if (currentCdb >= 0 && currentCdb <= 255) {
            CdbRecord &r = commands[currentCdb];
            if (r.senseKey == 0 && r.senseCode == 0 && r.qualifier == 0) r.okCount++;
        }
    } else if (sscanf(line, "Current Secsize: %d", &a) == 1) {
        if (medium) medium->sectorSize = a;
    } else if (startsWith(line, "Fixating...")) {
        // The recording operations tell the client.
    } else if (contains(line, "Is erasable")) {
        if (medium) medium->erasable = true;
    } else if (contains(line, "Is not erasable")) {
        if (medium) medium->erasable = false;
    } else if (contains(line, "Last chance to quit")) {
        if (mayNotFitSeen) {
            terminate();
            throw new Exception("may not fit");
        }
        if (medium && !medium->singleSession && medium->blocksRemaining < kFirstSessionOverhead) {
            // No room for the lead-in and lead-out of a further session:
            // the job writes this one again as the last.
            terminate();
            throw new Exception("restartWithoutMulti");
        }
    } else if (sscanf(line, "Manuf. index: %d", &a) == 1) {
        if (medium) medium->manufacturerIndex = a;
    } else if (contains(line, "may not fit on current disk")) {
        mayNotFitSeen = !ignoreMayNotFit;
    } else if (contains(line, "Re-load disk and hit <CR>")) {
        throw new Exception("Hardware error. Try again!");
    } else if ((n = sscanf(line, "Sense Code: %x Qual %x", &a, &b)) >= 1) {
        if (currentCdb >= 0 && currentCdb <= 255) {
            if (firstFailed == -1) firstFailed = currentCdb;
            lastFailed = currentCdb;
            CdbRecord &r = commands[currentCdb];
            r.senseKey = senseKey;
            r.senseCode = a;
            r.qualifier = n >= 2 ? b : 0;
            const char *open = strchr(line, '(');
            const char *close = open ? strchr(open + 1, ')') : nullptr;
            if (close) {
                size_t len = (size_t)(close - open - 1);
                if (len > (size_t)CdbRecord::kTextMax) len = CdbRecord::kTextMax;
                memcpy(r.text, open + 1, len);
                r.text[len] = '\0';
                r.hasText = true;
            }
        }
    } else if (sscanf(line, "Sense Key: %x", &a) == 1) {
        senseKey = a;
    } else if (sscanf(line, "Starting to write CD/DVD at speed %d", &a) == 1) {
        if (medium) {
            medium->writeSpeed = a == 0 ? 1 : a;
            if (contains(line, "multi session"))
                medium->singleSession = false;
            else if (contains(line, "single session"))
                medium->singleSession = true;
        }
    } else if (sscanf(line, "Track %d: audio %d", &a, &b) == 2 ||
               sscanf(line, "Track %d: data %d", &a, &b) == 2) {
        // A size no disc holds is no size: summed, it would overflow.
        if (b >= 0 && b <= kMostMB && totalMB <= kMostMB - b) totalMB += b;
    } else if ((n = sscanf(line, "Track %d: %d of %d MB written (fifo %d", &a, &b, &c, &d)) >= 3) {
        // Figures no write can have would put the writer's percentage or
        // fifo out of 0..100: such a line is no progress.
        if (b < 0 || b > c || c > kMostMB || (n >= 4 && (d < 0 || d > 100))) return;
        kind = 2;
        if (b == c) {
            if (a != completedTrack && completedMB <= kMostMB - b) completedMB += b;
            completedTrack = a;
            currentTrackMB = 0;
        } else {
            currentTrackMB = b;
        }
        fifoLevel = n >= 4 ? d : 100;
    } else if (contains(line, "Trying to use high speed medium on low speed writer.")) {
        throw new Exception("Trying to use high speed medium on low speed writer.");
    } else if (contains(line, "ATIP info from disk")) {
        // Only a CD has an ATIP.
        if (medium) snprintf(medium->discType, sizeof medium->discType, "CD");
    } else if (startsWith(line, "Disk type:") || startsWith(line, "Found ")) {
        // "Disk type:    DVD+RW"; "Found DVD media: using cdr_mdvd.";
        // "Found unsupported DVD-RAM media.". A CD's disk type is its dye.
        const char *p = strstr(line, "HD-DVD");
        if (p == nullptr) p = strstr(line, "DVD");
        if (p == nullptr) p = strstr(line, "BD-");
        if (p && medium) {
            size_t len = strcspn(p, " \t:.");
            if (len >= sizeof medium->discType) len = sizeof medium->discType - 1;
            memcpy(medium->discType, p, len);
            medium->discType[len] = '\0';
        }
    }
}

const char *Cdrecord::errorText() const {
    if (firstFailed >= 0 && firstFailed <= 255 && commands[firstFailed].hasText)
        return commands[firstFailed].text;
    if (mayNotFitSeen) return "may not fit";
    if (medium && medium->manufacturerIndex == -1) return "perhaps a DVD+RW";
    return nullptr;
}

void Cdrecord::getProgress(int &writtenMB, int &total) const {
    writtenMB = completedMB + currentTrackMB;
    total = totalMB;
}

bool Cdrecord::unitReadyPassed() const {
    return commands[kTestUnitReady].okCount > 0;
}

bool Cdrecord::noMedium() const {
    return commands[kTestUnitReady].senseCode == 0x3A;
}

bool Cdrecord::noMediumTrayClosed() const {
    const CdbRecord &r = commands[kTestUnitReady];
    return (r.senseCode == 0x3A && r.qualifier == 1) || r.okCount > 0;
}

bool Cdrecord::becomingReady() const {
    const CdbRecord &r = commands[kTestUnitReady];
    return r.senseCode == 4 && r.qualifier == 1;
}

void addWords(Process &process, const char *text) {
    if (text == nullptr) return;
    const char *p = text;
    while (*p) {
        p += strspn(p, " \t");
        size_t len = strcspn(p, " \t");
        if (len == 0) break;
        process.addArg("%.*s", (int)len, p);
        p += len;
    }
}
