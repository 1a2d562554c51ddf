// Tests of the device records' snapshots, which other threads read while
// the holder reserves and frees the device.
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// A status page reads the record while its holder reserves and frees it:
// every snapshot must be of one moment, owner, time and medium with the
// state they were set with, never the new state with the old owner.
TEST(DeviceSnapshot, IsNeverTornByTheHolder) {
    WriterStatus record;
    std::atomic<bool> done{false};
    std::thread holder([&] {
        for (int i = 0; i < 100000; i++) {
            record.reserve("ann@10.0.0.1", 1000 + (i % 7), 3);
            record.free();
        }
        done = true;
    });
    int torn = 0, reserved = 0;
    while (!done.load()) {
        DeviceSnapshot s = record.snapshot();
        if (s.state == WriterStatus::kReserved) {
            reserved++;
            if (s.owner != "ann@10.0.0.1" || s.time < 1000 || s.time > 1006 || s.medium != 3)
                torn++;
        } else if (!s.owner.empty() || s.time != 0) {
            torn++;
        }
    }
    holder.join();
    EXPECT_EQ(torn, 0) << "of " << reserved << " reserved snapshots";
    DeviceSnapshot last = record.snapshot();
    EXPECT_EQ(last.state, WriterStatus::kFree);
    EXPECT_EQ(last.owner, "");
    EXPECT_EQ(last.time, 0);
}

}  // namespace
