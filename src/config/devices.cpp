// Finding the writers and readers: the cdrecord bus scan and its model texts,
// the writers' inquiry, and the raw devices that go with them.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/process.h"
#include "config/config.h"
#include "config/tool_run.h"

using reloadcheck::exists;
using reloadcheck::runTool;
using reloadcheck::ToolRun;

namespace {

constexpr int kLineMax = LineReader::bufferSize;

// The model text of a scan line: 16 characters after its third quote.
std::string scanModel(const char *line) {
    const char *p = line;
    for (int quotes = 0; quotes < 3; quotes++) {
        p = strchr(p, '\'');
        if (p == nullptr) return "";
        p++;
    }
    return std::string(p, strnlen(p, 16));
}

bool modelIsWriter(const std::string &model) {
    if (model.find("CDROM") != std::string::npos || model.find("CD-ROM") != std::string::npos) {
        return false;
    }
    static const char *const marks[] = {"CD-R", "CDR",  "CR",   "CW",   "RW",
                                        "LTR",  "MP-7", "PX-R", "PX-W", "CD-Writer"};
    for (const char *m : marks) {
        if (model.find(m) != std::string::npos) return true;
    }
    return false;
}

bool listed(char *const *list, int count, const char *device, int *index) {
    for (int i = 0; i < count; i++) {
        if (list[i] != nullptr && strcmp(list[i], device) == 0) {
            *index = i;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string Config::rawDevicePath(int index) const {
    const char *format = rawDeviceFormat ? rawDeviceFormat : "/dev/scd%d";
    // The format comes from the file: "%d" and "%%" are replaced by hand
    // rather than handing the text to printf.
    std::string path;
    std::string number = std::to_string(index);
    for (const char *p = format; *p; p++) {
        if (p[0] == '%' && p[1] == 'd') {
            path += number;
            p++;
        } else if (p[0] == '%' && p[1] == '%') {
            path += '%';
            p++;
        } else {
            path += *p;
        }
    }
    if (strcmp(format, "/dev/scd%d") == 0 && !exists(path)) {
        std::string sr = "/dev/sr" + number;
        if (exists(sr)) return sr;
    }
    return path;
}

void Config::detectDevices() {
    for (int i = 0; i < kMaxDevices; i++) {
        setText(readerRawDevice[i], nullptr);
        setText(writerRawDevice[i], nullptr);
    }
    bool detectReaders = readerCount == 0;
    bool detectWriters = writerCount == 0;
    int deviceLines = 0;

    ToolRun run = runTool(getActiveText("cdrecordPath"), {"-scanbus"});
    for (const std::string &line : run.lines) {
        if (line.find("CD-ROM") == std::string::npos && line.find("WORM") == std::string::npos) {
            continue;
        }
        logger().log(3, String::empty + line.c_str());
        int bus, target, lun;
        if (sscanf(line.c_str(), "%d,%d,%d", &bus, &target, &lun) != 3) continue;

        char device[64];
        snprintf(device, sizeof device, "%d,%d,%d", bus, target, lun);
        std::string model = scanModel(line.c_str());
        bool writer = modelIsWriter(model);
        std::string raw = rawDevicePath(deviceLines);

        int index;
        if (listed(writers, writerCount, device, &index)) {
            setText(writerRawDevice[index], raw.c_str());
        } else if (listed(readers, readerCount, device, &index)) {
            setText(readerModel[index], model.c_str());
            setText(readerRawDevice[index], raw.c_str());
        } else if (writer && detectWriters) {
            if (writerCount < kMaxDevices) {
                setText(writers[writerCount], device);
                setText(writerRawDevice[writerCount], raw.c_str());
                writerCount++;
            }
        } else if (!writer && detectReaders) {
            if (readerCount < kMaxDevices) {
                setText(readers[readerCount], device);
                setText(readerModel[readerCount], model.c_str());
                setText(readerRawDevice[readerCount], raw.c_str());
                readerCount++;
            }
        }
        deviceLines++;
    }
    logger().log(3, String::empty + "CDROMs = " + readerCount + ", writers = " + writerCount);

    if (run.result != 0) throw new Exception("error running cdrecord -scanbus");
    if (writerCount == 0) throw new Exception("Cannot autodetect the CDwriter.");
    for (int i = 0; i < readerCount; i++) {
        if (readerRawDevice[i] == nullptr) throw new Exception("Cannot find reader %s", readers[i]);
        logger().log(3, String::empty + "reader = " + readers[i] +
                            ", readerRawDevice = " + readerRawDevice[i]);
    }
    for (int i = 0; i < writerCount; i++) {
        if (writerRawDevice[i] == nullptr) throw new Exception("Cannot find writer %s", writers[i]);
        char image[4096];
        snprintf(image, sizeof image, "%s/cdimage%d.iso", spoolDir ? spoolDir : "", i);
        setText(writerImageFile[i], image);
        setText(writerModel[i], "unknown");
        writerModelFromInquiry[i] = false;
        logger().log(3, String::empty + "writer = " + writers[i] +
                            ", writerRawDevice = " + writerRawDevice[i]);
    }
}

void Config::inquireWriter(int index) {
    std::string dev = std::string("dev=") + writers[index];
    ToolRun run = runTool(getActiveText("cdrecordPath"), {dev.c_str(), "-inq"});
    std::string model;
    for (const std::string &line : run.lines) {
        char key[kLineMax + 1];
        char word[kLineMax + 1];
        if (sscanf(line.c_str(), "%4096s : '%4096s", key, word) != 2) continue;
        // Older cdrecord spells "Identifikation", wodim "Identification".
        if (strcmp(key, "Vendor_info") == 0 || strcmp(key, "Identifikation") == 0 ||
            strcmp(key, "Identification") == 0 || strcmp(key, "Revision") == 0) {
            model += word;
            model += ' ';
        }
    }
    if (run.result != 0) throw new Exception("error running cdrecord dev=%s -inq", writers[index]);
    if (model.size() > 1 && model.compare(model.size() - 2, 2, "' ") == 0) {
        model.resize(model.size() - 2);
    }
    setText(writerModel[index], model.c_str());
    writerModelFromInquiry[index] = true;
}

void Config::checkRawDevices() {
    if (getActiveBoolean("simulation")) return;
    for (int i = 0; i < writerCount; i++) {
        const char *raw = writerRawDevice[i];
        if (!exists(raw)) {
            throw new Exception(String::empty + "The raw device " + raw + " does not exist!");
        }
        if (access(raw, R_OK | W_OK) != 0) {
            throw(
                new Exception(String::empty + "Cannot read and write the raw device " + raw + "!"))
                ->setHint(String(String::empty + "Try\n" +
                                 "<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td><pre>" +
                                 "$ chown " + (user ? user : "") + " " + raw + "\n$ chmod u+rw" +
                                 " " + raw + "</pre></td></tr></table>"));
        }
    }
}
