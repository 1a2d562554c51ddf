// The places of a connection in the writers' and readers' waiting lines,
// and the records it claims and frees.
#include "server/held_devices.h"

#include <mutex>

#include "base/exception.h"
#include "base/queue.h"
#include "config/config.h"
#include "server/context.h"

namespace {

// Claims the first free record of the first count in the table; -1 when
// none is free.
int claim(DeviceTable &table, int count) {
    if (count > DeviceTable::kSize) count = DeviceTable::kSize;
    std::lock_guard<std::mutex> lock(table.lock);
    for (int i = 0; i < count; i++) {
        if (table.records[i].state.load() == WriterStatus::kFree) {
            table.records[i].state = WriterStatus::kReserved;
            return i;
        }
    }
    return -1;
}

void freeRecord(DeviceTable &table, int index) {
    if (index < 0 || index >= DeviceTable::kSize) return;
    std::lock_guard<std::mutex> lock(table.lock);
    // The status pages must not show a connection that has let go.
    table.records[index].free();
}

}  // namespace

HeldDevices::HeldDevices(ServerContext &ctx, ServiceWaiter &w) : context(ctx), waiter(w) {}

void HeldDevices::acquire(Device device, const std::string &name) {
    bool isWriter = device == kWriter;
    const char *noneFree = isWriter ? "no free writer" : "no free reader";
    ServiceQueue *queue = (isWriter ? context.writerQueue : context.readerQueue).load();
    if (queue == nullptr) throw new Exception("%s", noneFree);
    queue->enter(waiter.queueNumber(), name);
    const ConfigSnapshot &settings = context.config.settings();
    int count = isWriter ? settings.writers.count : settings.readers.count;
    if (count < 1) throw new Exception("%s", noneFree);
    if (waiter.waitForService(queue, count - 1))
        throw new Exception(isWriter ? "waiting for writer cancelled"
                                     : "waiting for reader cancelled");
    // The wait lets in no more connections than there are devices; a
    // record that is still taken belongs to a connection that has not let
    // go, and its device is not ours to use.
    int index = claim(isWriter ? context.writerStatus : context.readerStatus, count);
    if (index < 0) throw new Exception("%s", noneFree);
    (isWriter ? writer : reader) = index;
}

void HeldDevices::release(Device device) {
    bool isWriter = device == kWriter;
    int &held = isWriter ? writer : reader;
    freeRecord(isWriter ? context.writerStatus : context.readerStatus, held);
    held = -1;
    ServiceQueue *queue = (isWriter ? context.writerQueue : context.readerQueue).load();
    if (queue != nullptr) queue->leave(waiter.queueNumber());
}

WriterStatus &HeldDevices::record(Device device) {
    int held = index(device);
    if (held < 0 || held >= DeviceTable::kSize)
        throw new Exception(device == kWriter ? "no writer held" : "no reader held");
    return (device == kWriter ? context.writerStatus : context.readerStatus).records[held];
}
