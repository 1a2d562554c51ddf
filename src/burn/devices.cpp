// Looks up the device texts of the configured writers and readers.
#include "burn/devices.h"

#include "base/exception.h"
#include "config/config.h"

namespace {

// The one lookup behind the functions below: the member pointer selects the field, and what only
// names it in the message, so a raw device asked for at index 3 and not configured gives "no raw
// device of writer 3".
const char *pick(const DriveList &list, int index, char *DriveRecord::*text, const char *what) {
    // The order matters: the index is tested against zero, the count and the array's size before
    // list[index] is read, and a null text counts as no entry.
    if (index < 0 || index >= list.count || index >= DriveList::kMax ||
        list[index].*text == nullptr)
        throw new Exception("no %s %d", what, index);
    return list[index].*text;
}

}  // namespace

const char *writerDevice(const Config &config, int index) {
    return pick(config.settings().writers, index, &DriveRecord::device, "writer");
}

const char *readerDevice(const Config &config, int index) {
    return pick(config.settings().readers, index, &DriveRecord::device, "reader");
}

const char *writerRawDevice(const Config &config, int index) {
    return pick(config.settings().writers, index, &DriveRecord::rawDevice, "raw device of writer");
}

const char *readerRawDevice(const Config &config, int index) {
    return pick(config.settings().readers, index, &DriveRecord::rawDevice, "raw device of reader");
}

const char *writerImageFile(const Config &config, int index) {
    return pick(config.settings().writers, index, &DriveRecord::imageFile, "image file of writer");
}
