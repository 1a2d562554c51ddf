// Looks up the device texts of the configured writers and readers.
#include "burn/devices.h"

#include "base/exception.h"
#include "config/config.h"

namespace {

const char *pick(char *const *list, int count, int index, const char *what) {
    if (index < 0 || index >= count || index >= Config::kMaxDevices || list[index] == nullptr)
        throw new Exception("no %s %d", what, index);
    return list[index];
}

}  // namespace

const char *writerDevice(const Config &config, int index) {
    const ConfigSnapshot &s = config.settings();
    return pick(s.writers, s.writerCount, index, "writer");
}

const char *readerDevice(const Config &config, int index) {
    const ConfigSnapshot &s = config.settings();
    return pick(s.readers, s.readerCount, index, "reader");
}

const char *writerRawDevice(const Config &config, int index) {
    const ConfigSnapshot &s = config.settings();
    return pick(s.writerRawDevice, s.writerCount, index, "raw device of writer");
}

const char *readerRawDevice(const Config &config, int index) {
    const ConfigSnapshot &s = config.settings();
    return pick(s.readerRawDevice, s.readerCount, index, "raw device of reader");
}

const char *writerImageFile(const Config &config, int index) {
    const ConfigSnapshot &s = config.settings();
    return pick(s.writerImageFile, s.writerCount, index, "image file of writer");
}
