// Verification of a written disc with the verify tool: against the session's
// data directory or image, or against the master of a copy.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/exception.h"
#include "base/log.h"
#include "base/process.h"
#include "base/queue.h"
#include "burn/devices.h"
#include "burn/medium.h"
#include "burn/options.h"
#include "burn/recorder.h"
#include "burn/sink.h"
#include "config/config.h"

namespace {

// What a megabyte count is measured against when the disc's size is not
// known: 100 MB, so that the count reads as the percentage.
constexpr long long kUnknownDiscKBytes = 102400;

bool isDirectory(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// maxVerifySpeed goes to the tool only when somebody set it: a missing or
// wrongly typed item fails as its accessor does.
bool maxVerifySpeedSet(Config &config, int &value) {
    value = config.getActiveInt("maxVerifySpeed");
    ConfigItem *item = config.item(config.find("maxVerifySpeed"));
    if (!item->defaultValue->isInstanceOf("Integer")) return true;
    return value != static_cast<Integer *>(item->defaultValue)->value;
}

}  // namespace

int verifyPercent(int megabytes, const MediumState &medium) {
    long long total = 0;
    if (medium.blocksCurrent > medium.blocksRemaining) {
        total = (long long)(medium.sectorSize / 512) *
                (medium.blocksCurrent - medium.blocksRemaining) / 2;
    }
    if (total < 1) total = kUnknownDiscKBytes;
    return (int)(megabytes * 102400LL / total);
}

void Recorder::verifySession(const BurnOptions &options, const char *firstTrack) {
    logger().logVerbose("Server::verify()");
    if (options.laserOff || !config.settings().laser) return;
    if (firstTrack == nullptr) return;
    bool tree = isDirectory(firstTrack);
    // An audio CD has nothing the tool could compare.
    if (!tree && strstr(firstTrack, ".iso") == nullptr) return;
    runVerify(firstTrack, tree);
}

void Recorder::verifyCopy(const BurnOptions &options, int readerIndex) {
    logger().logVerbose("Server::verify()");
    if (options.laserOff || !config.settings().laser) return;
    runVerify(readerRawDevice(config, readerIndex), false);
}

void Recorder::runVerify(const char *source, bool tree) {
    writer.percentDone = 0;
    writer.state = WriterStatus::kVerifying;
    sendLine(sink, "HINT", "verifying");
    // The drive reads the new table of contents only after a reload.
    eject();
    load();

    Process tool(config.getActiveText("verifyPath"));
    int speed;
    if (maxVerifySpeedSet(config, speed)) tool.addArg("maxSpeed=%d", speed);
    // The image of a data session has the default files at its root as
    // well: without them every one of them would count as extra.
    if (tree) {
        std::string defaults = defaultFilesDirectory(config);
        if (!defaults.empty()) tool.addArg("defaults=%s", defaults.c_str());
    }
    tool.addArgText(source);
    tool.addArgText(writerRawDevice(config, writerIndex));
    tool.logCommand();
    setOutputLog(tool);
    tool.start(nullptr, false);

    int errors = 0;
    std::string collected;
    auto collect = [&](const char *line) {
        // One reply line carries the text: its lines are joined.
        if (!collected.empty()) collected += "; ";
        collected += line;
    };
    while (const char *line = tool.readLine(0)) {
        if (*line == '\0') continue;
        sendLine(sink, "BSTverify", "%s", line);
        int megabytes;
        if (sscanf(line, "%d", &megabytes) == 1) {
            int percent = verifyPercent(megabytes, medium);
            sendLine(sink, "HINT", "%s %d", "percentDone", percent);
            writer.percentDone = percent;
        } else if (strncmp(line, "error:", 6) == 0) {
            if (config.settings().logLevel < 5) logger().log(2, String::empty + line);
            collect(line);
            errors++;
        } else {
            collect(line);
        }
    }
    if (errors > 0 && tree) throw new Exception("%d verify errors", errors);
    int result = tool.getResult();
    if (result != 0) {
        if (collected.empty()) throw new Exception("BSTverify failed with status %d", result);
        throw new Exception("%s", collected.c_str());
    }
}
