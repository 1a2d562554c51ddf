// What the CD and the DVD recording operations share: the writer they run
// on, the records they keep up to date, and where their lines and tool
// output go.
#pragma once

#include <ctime>

#include "base/process.h"
#include "burn/sink.h"

class Config;
struct MediumState;
struct WriterStatus;

// The references are the burn job's: its configuration, the index and the
// record of the writer it holds, the medium record of its connection, and
// its sink. They outlive the driver, which is made for one job step and used
// on the job's thread only.
class WriterDriver {
  public:
    WriterDriver(const WriterDriver &) = delete;
    WriterDriver &operator=(const WriterDriver &) = delete;

    // When the last write or copy started; the job's statistics read it.
    time_t writerStartTime = 0;

  protected:
    WriterDriver(Config &config, int writerIndex, WriterStatus &writer, MediumState &medium,
                 LineSink &sink)
        : config(config), writerIndex(writerIndex), writer(writer), medium(medium), sink(sink) {}
    ~WriterDriver() = default;

    // The tool's output goes to the job's next child log.
    void setOutputLog(Process &process) {
        char path[4096];
        sink.childLogPath(path, sizeof path);
        process.setOutputLog(path);
    }

    Config &config;
    int writerIndex;
    WriterStatus &writer;
    MediumState &medium;
    LineSink &sink;
};
