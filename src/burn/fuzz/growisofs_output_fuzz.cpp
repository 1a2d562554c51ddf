// Fuzzes the growisofs output parsers: any lines into the handler of one
// write, with the writer and medium records and a sink that keeps nothing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/exception.h"
#include "base/fuzz/fuzz_support.h"
#include "base/fuzz/lines.h"
#include "base/queue.h"
#include "burn/dvd.h"
#include "burn/medium.h"
#include "burn/sink.h"

namespace {

class NoSink : public LineSink {
  public:
    void toClient(const char *, const char *text) override {
        fuzz::require(text != nullptr, "a line without a text");
    }
    void childLogPath(char *buffer, size_t size) override { snprintf(buffer, size, "/dev/null"); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    WriterStatus writer;
    MediumState medium;
    NoSink sink;
    GrowisofsOutput output(writer, medium, sink, "/dev/scd0");
    for (const std::string &line : fuzz::lines(data, size)) {
        const char *text = line.c_str();
        long long done, total;
        if (scanGrowisofsProgress(text, done, total))
            fuzz::require(total != 0, "progress of nothing");
        int start, next;
        scanGrowisofsOffsets(text, start, next);
        isGrowisofsSenseLine(text);
        try {
            output.line(text);
        } catch (Exception *e) {
            std::unique_ptr<Exception> owned(e);
            // A write ends at its first failure; the next lines try another.
            fuzz::require(e->message.length() > 0, "a failure without a text");
        }
        fuzz::require(writer.percentDone >= 0 && writer.percentDone <= 100,
                      "percentDone out of range");
    }
    output.finish();
    return 0;
}
