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

// One row per kind of line cdrecord prints. A row matches when the line
// starts with or contains its text, or, for a scan row, when the handler's
// sscanf of the text (a format) reads what it needs; a handler returns the
// kind of the line, or nothing when a scan row does not match after all. A
// blank in a scan format matches any run of blanks, so wodim's padded
// columns and the older single-blank forms both scan.
struct Cdrecord::Rows {
    enum Match { kStarts, kContains, kScan };
    using Kind = std::optional<LineKind>;
    struct Row {
        Match match;
        const char *text;
        Kind (*handle)(Cdrecord &c, const char *line, const char *text);
    };

    static Kind nothing(Cdrecord &, const char *, const char *) { return kOtherLine; }

    static Kind blocks(Cdrecord &c, const char *line, const char *format) {
        int total = 0, current = 0, remaining = 0;
        int n = sscanf(line, format, &total, &current, &remaining);
        if (n < 1) return std::nullopt;
        if (c.medium) {
            c.medium->blocksTotal = total;
            if (n >= 2) c.medium->blocksCurrent = current;
            if (n >= 3) c.medium->blocksRemaining = remaining;
        }
        return kBlockCounts;
    }

    static Kind noWritableAddress(Cdrecord &, const char *, const char *) {
        throw new Exception("can't read first writable address");
    }

    static Kind commandStart(Cdrecord &c, const char *line, const char *format) {
        int cdb = 0;
        if (sscanf(line, format, &cdb) != 1) return std::nullopt;
        c.currentCdb = cdb;
        if (cdb >= 0 && cdb <= 255) {
            CdbRecord &r = c.commands[cdb];
            r.senseKey = r.senseCode = r.qualifier = 0;
            r.text[0] = '\0';
            r.hasText = false;
        }
        return kOtherLine;
    }

    static Kind commandFinished(Cdrecord &c, const char *, const char *) {
        if (c.currentCdb >= 0 && c.currentCdb <= 255) {
            CdbRecord &r = c.commands[c.currentCdb];
            if (r.senseKey == 0 && r.senseCode == 0 && r.qualifier == 0) r.okCount++;
        }
        return kOtherLine;
    }

    static Kind sectorSize(Cdrecord &c, const char *line, const char *format) {
        int size = 0;
        if (sscanf(line, format, &size) != 1) return std::nullopt;
        if (c.medium) c.medium->sectorSize = size;
        return kOtherLine;
    }

    static Kind erasable(Cdrecord &c, const char *, const char *) {
        if (c.medium) c.medium->erasable = true;
        return kOtherLine;
    }

    static Kind notErasable(Cdrecord &c, const char *, const char *) {
        if (c.medium) c.medium->erasable = false;
        return kOtherLine;
    }

    static Kind lastChance(Cdrecord &c, const char *, const char *) {
        if (c.mayNotFitSeen) {
            c.terminate();
            throw new Exception("may not fit");
        }
        MediumState *m = c.medium;
        if (m && !m->singleSession && m->blocksRemaining < kFirstSessionOverhead) {
            // No room for the lead-in and lead-out of a further session:
            // the job writes this one again as the last.
            c.terminate();
            throw new Exception("restartWithoutMulti");
        }
        return kOtherLine;
    }

    static Kind manufacturer(Cdrecord &c, const char *line, const char *format) {
        int index = 0;
        if (sscanf(line, format, &index) != 1) return std::nullopt;
        if (c.medium) c.medium->manufacturerIndex = index;
        return kOtherLine;
    }

    static Kind mayNotFit(Cdrecord &c, const char *, const char *) {
        c.mayNotFitSeen = !c.ignoreMayNotFit;
        return kOtherLine;
    }

    static Kind reloadDisk(Cdrecord &, const char *, const char *) {
        throw new Exception("Hardware error. Try again!");
    }

    static Kind senseCode(Cdrecord &c, const char *line, const char *format) {
        int code = 0, qualifier = 0;
        int n = sscanf(line, format, &code, &qualifier);
        if (n < 1) return std::nullopt;
        if (c.currentCdb < 0 || c.currentCdb > 255) return kOtherLine;
        if (c.firstFailed == -1) c.firstFailed = c.currentCdb;
        c.lastFailed = c.currentCdb;
        CdbRecord &r = c.commands[c.currentCdb];
        r.senseKey = c.senseKey;
        r.senseCode = code;
        r.qualifier = n >= 2 ? qualifier : 0;
        const char *open = strchr(line, '(');
        const char *close = open ? strchr(open + 1, ')') : nullptr;
        if (close) {
            size_t len = (size_t)(close - open - 1);
            if (len > (size_t)CdbRecord::kTextMax) len = CdbRecord::kTextMax;
            memcpy(r.text, open + 1, len);
            r.text[len] = '\0';
            r.hasText = true;
        }
        return kOtherLine;
    }

    static Kind senseKey(Cdrecord &c, const char *line, const char *format) {
        int key = 0;
        if (sscanf(line, format, &key) != 1) return std::nullopt;
        c.senseKey = key;
        return kOtherLine;
    }

    static Kind writeStart(Cdrecord &c, const char *line, const char *format) {
        int speed = 0;
        if (sscanf(line, format, &speed) != 1) return std::nullopt;
        if (c.medium) {
            c.medium->writeSpeed = speed == 0 ? 1 : speed;
            if (contains(line, "multi session"))
                c.medium->singleSession = false;
            else if (contains(line, "single session"))
                c.medium->singleSession = true;
        }
        return kOtherLine;
    }

    // The size of a track, announced before the write.
    static Kind trackSize(Cdrecord &c, const char *line, const char *format) {
        int track = 0, mb = 0;
        if (sscanf(line, format, &track, &mb) != 2) return std::nullopt;
        // A size no disc holds is no size: summed, it would overflow.
        if (mb >= 0 && mb <= kMostMB && c.totalMB <= kMostMB - mb) c.totalMB += mb;
        return kOtherLine;
    }

    static Kind trackProgress(Cdrecord &c, const char *line, const char *format) {
        int track = 0, written = 0, size = 0, fifo = 0;
        int n = sscanf(line, format, &track, &written, &size, &fifo);
        if (n < 3) return std::nullopt;
        // Figures no write can have would put the writer's percentage or
        // fifo out of 0..100: such a line is no progress.
        if (written < 0 || written > size || size > kMostMB || (n >= 4 && (fifo < 0 || fifo > 100)))
            return kOtherLine;
        if (written == size) {
            if (track != c.completedTrack && c.completedMB <= kMostMB - written)
                c.completedMB += written;
            c.completedTrack = track;
            c.currentTrackMB = 0;
        } else {
            c.currentTrackMB = written;
        }
        c.fifoLevel = n >= 4 ? fifo : 100;
        return kTrackProgress;
    }

    static Kind fails(Cdrecord &, const char *, const char *text) {
        throw new Exception("%s", text);
    }

    static Kind atip(Cdrecord &c, const char *, const char *) {
        // Only a CD has an ATIP.
        if (c.medium) snprintf(c.medium->discType, sizeof c.medium->discType, "CD");
        return kOtherLine;
    }

    // "Disk type:    DVD+RW"; "Found DVD media: using cdr_mdvd.";
    // "Found unsupported DVD-RAM media.". A CD's disk type is its dye.
    static Kind diskType(Cdrecord &c, const char *line, const char *) {
        const char *p = strstr(line, "HD-DVD");
        if (p == nullptr) p = strstr(line, "DVD");
        if (p == nullptr) p = strstr(line, "BD-");
        if (p && c.medium) {
            size_t len = strcspn(p, " \t:.");
            if (len >= sizeof c.medium->discType) len = sizeof c.medium->discType - 1;
            memcpy(c.medium->discType, p, len);
            c.medium->discType[len] = '\0';
        }
        return kOtherLine;
    }

    // Tried in order; the first that matches wins.
    static constexpr Row kRows[] = {
        {kScan, "Blocks total: %d Blocks current: %d Blocks remaining: %d", blocks},
        {kContains, "Cannot read first writable address", noWritableAddress},
        // A blank disc: readMsinfo makes 0,0 of it.
        {kContains, "Cannot read session offset", nothing},
        // A blank disc as well: readTOC sees no track.
        {kContains, "Cannot read TOC header", nothing},
        {kContains, "Cannot read TOC/PMA", nothing},
        {kScan, "CDB: %x", commandStart},
        {kStarts, "cmd finished", commandFinished},
        {kScan, "Current Secsize: %d", sectorSize},
        // The recording operations tell the client.
        {kStarts, "Fixating...", nothing},
        {kContains, "Is erasable", erasable},
        {kContains, "Is not erasable", notErasable},
        {kContains, "Last chance to quit", lastChance},
        {kScan, "Manuf. index: %d", manufacturer},
        {kContains, "may not fit on current disk", mayNotFit},
        {kContains, "Re-load disk and hit <CR>", reloadDisk},
        {kScan, "Sense Code: %x Qual %x", senseCode},
        {kScan, "Sense Key: %x", senseKey},
        {kScan, "Starting to write CD/DVD at speed %d", writeStart},
        {kScan, "Track %d: audio %d", trackSize},
        {kScan, "Track %d: data %d", trackSize},
        {kScan, "Track %d: %d of %d MB written (fifo %d", trackProgress},
        {kContains, "Trying to use high speed medium on low speed writer.", fails},
        {kContains, "ATIP info from disk", atip},
        {kStarts, "Disk type:", diskType},
        {kStarts, "Found ", diskType},
    };
};

void Cdrecord::parse(const char *line) {
    kind = kOtherLine;
    for (const Rows::Row &row : Rows::kRows) {
        if (row.match == Rows::kStarts && !startsWith(line, row.text)) continue;
        if (row.match == Rows::kContains && !contains(line, row.text)) continue;
        if (std::optional<LineKind> found = row.handle(*this, line, row.text)) {
            kind = *found;
            return;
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
