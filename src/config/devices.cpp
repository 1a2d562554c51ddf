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
#include "config/reload_checks.h"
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

namespace {

// Fills the working copy's drive lists, one source after the other: the
// drives the file names by their device files, the device overview, the bus
// scan. What the file lists is only completed; a list the file leaves empty
// ("auto") is filled with what the sources find.
class DriveSearch {
  public:
    DriveSearch(Config &config, ConfigSettings &working, const char *cdrecord)
        : config(config),
          working(working),
          cdrecord(cdrecord),
          detectReaders(working.readers.count == 0),
          detectWriters(working.writers.count == 0) {}

    void run() {
        bool busNamed = takeNamedByPath();
        std::vector<ListedDrive> overview;
        if (detectReaders || detectWriters) overview = listDrives();
        // Without an overview (an older cdrecord) the bus scan finds the drives.
        detectOnBus = overview.empty();
        if (busNamed || (detectOnBus && (detectReaders || detectWriters))) scanBus();
        for (const ListedDrive &drive : overview) placeListed(drive);
    }

    bool scanFailed = false;

  private:
    // A drive named by its device file is its own raw device: the bus scan
    // is needed only for drives named by bus,target,lun, or to find drives
    // that the device overview does not list. True when there is such a drive.
    bool takeNamedByPath() {
        for (int i = 0; i < DriveList::kMax; i++) {
            config.setText(working.readers[i].rawDevice, nullptr);
            config.setText(working.writers[i].rawDevice, nullptr);
        }
        bool busNamed = false;
        for (int i = 0; i < working.readers.count; i++) {
            DriveRecord &reader = working.readers[i];
            if (!Config::namedByPath(reader.device)) {
                busNamed = true;
                continue;
            }
            config.setText(reader.rawDevice, reader.device);
            if (reader.model == nullptr) config.setText(reader.model, "unknown");
        }
        for (int i = 0; i < working.writers.count; i++) {
            DriveRecord &writer = working.writers[i];
            if (!Config::namedByPath(writer.device)) {
                busNamed = true;
                continue;
            }
            config.setText(writer.rawDevice, writer.device);
        }
        return busNamed;
    }

    // Today's wodim lists the drives by their device files; an older
    // cdrecord knows no such option and fails, and the bus scan decides.
    std::vector<ListedDrive> listDrives() {
        std::vector<ListedDrive> overview;
        ToolRun run = runTool(cdrecord, {"--devices"});
        for (const std::string &line : run.lines) {
            ListedDrive drive;
            if (!scanListedDrive(line, drive)) continue;
            logger().log(3, String::empty + line.c_str());
            overview.push_back(drive);
        }
        return overview;
    }

    void scanBus() {
        int deviceLines = 0;
        ToolRun run = runTool(cdrecord, {"-scanbus"});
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
            placeScanned(device, scanModel(line.c_str()), config.rawDevicePath(deviceLines));
            deviceLines++;
        }
        scanFailed = run.result != 0;
    }

    // A drive of the bus scan: the raw device of a listed one, or a drive
    // the scan is to find.
    void placeScanned(const char *device, const std::string &model, const std::string &raw) {
        int index = working.writers.find(device);
        if (index >= 0) {
            config.setText(working.writers[index].rawDevice, raw.c_str());
            return;
        }
        index = working.readers.find(device);
        if (index >= 0) {
            config.setText(working.readers[index].model, model.c_str());
            config.setText(working.readers[index].rawDevice, raw.c_str());
            return;
        }
        if (!detectOnBus) return;
        bool writer = modelIsWriter(model);
        if (writer && detectWriters) {
            add(working.writers, device, nullptr, raw.c_str());
        } else if (!writer && detectReaders) {
            add(working.readers, device, model.c_str(), raw.c_str());
        }
    }

    // A drive of the overview: the model of a listed reader, or a drive to
    // find that no list has yet.
    void placeListed(const ListedDrive &drive) {
        const char *path = drive.path.c_str();
        int index = working.readers.find(path);
        if (index >= 0) {
            config.setText(working.readers[index].model, drive.model.c_str());
            return;
        }
        // A drive configured by bus,target,lun is listed again by its file.
        if (working.writers.find(path) >= 0 || working.writers.find(path, true) >= 0 ||
            working.readers.find(path, true) >= 0) {
            return;
        }
        bool writer = modelIsWriter(drive.model);
        if (writer && detectWriters) {
            add(working.writers, path, nullptr, path);
        } else if (!writer && detectReaders) {
            add(working.readers, path, drive.model.c_str(), path);
        }
    }

    // A found drive at the end of the list while there is room; a null
    // model leaves the record's model as it is.
    void add(DriveList &list, const char *device, const char *model, const char *raw) {
        if (list.count >= DriveList::kMax) return;
        DriveRecord &drive = list[list.count];
        config.setText(drive.device, device);
        if (model != nullptr) config.setText(drive.model, model);
        config.setText(drive.rawDevice, raw);
        list.count++;
    }

    Config &config;
    ConfigSettings &working;
    const char *cdrecord;
    bool detectReaders;
    bool detectWriters;
    bool detectOnBus = false;
};

}  // namespace

int DriveList::find(const char *name, bool byRawDevice) const {
    for (int i = 0; i < count; i++) {
        const char *text = byRawDevice ? drive[i].rawDevice : drive[i].device;
        if (text != nullptr && strcmp(text, name) == 0) return i;
    }
    return -1;
}

void ReloadChecks::detectDevices() {
    DriveSearch search(config, s, config.workingText("cdrecordPath"));
    search.run();
    logger().log(3,
                 String::empty + "CDROMs = " + s.readers.count + ", writers = " + s.writers.count);

    if (search.scanFailed) throw new Exception("error running cdrecord -scanbus");
    if (s.writers.count == 0) throw new Exception("Cannot autodetect the CDwriter.");
    for (int i = 0; i < s.readers.count; i++) {
        DriveRecord &reader = s.readers[i];
        if (reader.rawDevice == nullptr)
            throw new Exception("Cannot find reader %s", reader.device);
        logger().log(3, String::empty + "reader = " + reader.device +
                            ", readerRawDevice = " + reader.rawDevice);
    }
    for (int i = 0; i < s.writers.count; i++) {
        DriveRecord &writer = s.writers[i];
        if (writer.rawDevice == nullptr)
            throw new Exception("Cannot find writer %s", writer.device);
        char image[4096];
        snprintf(image, sizeof image, "%s/cdimage%d.iso", s.spoolDir ? s.spoolDir : "", i);
        config.setText(writer.imageFile, image);
        config.setText(writer.model, "unknown");
        writer.modelFromInquiry = false;
        logger().log(3, String::empty + "writer = " + writer.device +
                            ", writerRawDevice = " + writer.rawDevice);
    }
}

void ReloadChecks::inquireWriter(int index) {
    std::string dev = std::string("dev=") + s.writers[index].device;
    ToolRun run = runTool(config.workingText("cdrecordPath"), {dev.c_str(), "-inq"});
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
    if (run.result != 0)
        throw new Exception("error running cdrecord dev=%s -inq", s.writers[index].device);
    if (model.size() > 1 && model.compare(model.size() - 2, 2, "' ") == 0) {
        model.resize(model.size() - 2);
    }
    config.setText(s.writers[index].model, model.c_str());
    s.writers[index].modelFromInquiry = true;
}

void ReloadChecks::checkRawDevices() {
    if (config.workingBoolean("simulation")) return;
    for (int i = 0; i < s.writers.count; i++) {
        const char *raw = s.writers[i].rawDevice;
        if (!exists(raw)) {
            throw new Exception(String::empty + "The raw device " + raw + " does not exist!");
        }
        if (access(raw, R_OK | W_OK) != 0) {
            throw(
                new Exception(String::empty + "Cannot read and write the raw device " + raw + "!"))
                ->setHint(String(String::empty + "Try\n" +
                                 "<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td><pre>" +
                                 "$ chown " + (s.user ? s.user : "") + " " + raw +
                                 "\n$ chmod u+rw" + " " + raw + "</pre></td></tr></table>"));
        }
    }
}
