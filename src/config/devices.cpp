// Finding the writers and readers: the drives named by their device files,
// cdrecord's overview of them and its bus scan with their model texts, the
// writers' inquiry, and the raw devices that go with them.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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
    // "BD-RE": BD writers that name no CD or RW in their product.
    static const char *const marks[] = {"CD-R", "CDR",  "CR",   "CW",        "RW",   "LTR",
                                        "MP-7", "PX-R", "PX-W", "CD-Writer", "BD-RE"};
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

namespace {

// One drive of "cdrecord --devices":
//  0  dev='/dev/sr0'<TAB>rwrw-- : 'VENDOR' 'PRODUCT'
struct ListedDrive {
    std::string path;
    std::string model;
};

// The drive a line names, wherever the line stands among others: the
// number, "dev='", the path and, after it, the vendor and product texts.
bool scanListedDrive(const std::string &line, ListedDrive &drive) {
    int number;
    int at = -1;
    if (sscanf(line.c_str(), " %d dev='%n", &number, &at) != 1 || at < 0) return false;
    size_t close = line.find('\'', (size_t)at);
    if (close == std::string::npos || close == (size_t)at || line[(size_t)at] != '/') return false;
    drive.path = line.substr((size_t)at, close - (size_t)at);
    // The product stands after the fourth quote that follows the path.
    const char *p = line.c_str() + close + 1;
    for (int quotes = 0; quotes < 3; quotes++) {
        p = strchr(p, '\'');
        if (p == nullptr) return false;
        p++;
    }
    const char *end = strchr(p, '\'');
    drive.model = std::string(p, end ? (size_t)(end - p) : strnlen(p, 16));
    if (drive.model.size() > 16) drive.model.resize(16);
    return true;
}

}  // namespace

// The two detection sources and the model lookup in one pass; not yet split.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
void Config::detectDevices() {
    for (int i = 0; i < kMaxDevices; i++) {
        setText(readerRawDevice[i], nullptr);
        setText(writerRawDevice[i], nullptr);
    }
    bool detectReaders = readerCount == 0;
    bool detectWriters = writerCount == 0;
    // A drive named by its device file is its own raw device: the bus scan
    // is needed only for drives named by bus,target,lun, or to find drives
    // that the device overview does not list.
    bool busNamed = false;
    for (int i = 0; i < readerCount; i++) {
        if (namedByPath(readers[i])) {
            setText(readerRawDevice[i], readers[i]);
            if (readerModel[i] == nullptr) setText(readerModel[i], "unknown");
        } else {
            busNamed = true;
        }
    }
    for (int i = 0; i < writerCount; i++) {
        if (namedByPath(writers[i])) {
            setText(writerRawDevice[i], writers[i]);
        } else {
            busNamed = true;
        }
    }

    std::vector<ListedDrive> overview;
    if (detectReaders || detectWriters) {
        // Today's wodim lists the drives by their device files; an older
        // cdrecord knows no such option and fails, and the bus scan decides.
        ToolRun run = runTool(workingText("cdrecordPath"), {"--devices"});
        for (const std::string &line : run.lines) {
            ListedDrive drive;
            if (scanListedDrive(line, drive)) {
                logger().log(3, String::empty + line.c_str());
                overview.push_back(drive);
            }
        }
    }
    bool detectOnBus = overview.empty();
    bool scanFailed = false;

    if (busNamed || (detectOnBus && (detectReaders || detectWriters))) {
        int deviceLines = 0;
        ToolRun run = runTool(workingText("cdrecordPath"), {"-scanbus"});
        for (const std::string &line : run.lines) {
            if (line.find("CD-ROM") == std::string::npos &&
                line.find("WORM") == std::string::npos) {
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
            } else if (writer && detectWriters && detectOnBus) {
                if (writerCount < kMaxDevices) {
                    setText(writers[writerCount], device);
                    setText(writerRawDevice[writerCount], raw.c_str());
                    writerCount++;
                }
            } else if (!writer && detectReaders && detectOnBus) {
                if (readerCount < kMaxDevices) {
                    setText(readers[readerCount], device);
                    setText(readerModel[readerCount], model.c_str());
                    setText(readerRawDevice[readerCount], raw.c_str());
                    readerCount++;
                }
            }
            deviceLines++;
        }
        scanFailed = run.result != 0;
    }

    for (const ListedDrive &drive : overview) {
        const char *path = drive.path.c_str();
        bool writer = modelIsWriter(drive.model);
        int index;
        if (listed(readers, readerCount, path, &index)) {
            setText(readerModel[index], drive.model.c_str());
            continue;
        }
        // A drive configured by bus,target,lun is listed again by its file.
        if (listed(writers, writerCount, path, &index) ||
            listed(writerRawDevice, writerCount, path, &index) ||
            listed(readerRawDevice, readerCount, path, &index)) {
            continue;
        }
        if (writer && detectWriters && writerCount < kMaxDevices) {
            setText(writers[writerCount], path);
            setText(writerRawDevice[writerCount], path);
            writerCount++;
        } else if (!writer && detectReaders && readerCount < kMaxDevices) {
            setText(readers[readerCount], path);
            setText(readerModel[readerCount], drive.model.c_str());
            setText(readerRawDevice[readerCount], path);
            readerCount++;
        }
    }
    logger().log(3, String::empty + "CDROMs = " + readerCount + ", writers = " + writerCount);

    if (scanFailed) throw new Exception("error running cdrecord -scanbus");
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
    ToolRun run = runTool(workingText("cdrecordPath"), {dev.c_str(), "-inq"});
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
    if (workingBoolean("simulation")) return;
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
