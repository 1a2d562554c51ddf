// Fuzzes the cdrecord output parser: any lines, one after the other, into
// the parser of one run, with the medium record it fills.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/exception.h"
#include "base/fuzz/fuzz_support.h"
#include "base/fuzz/lines.h"
#include "burn/cdrecord.h"
#include "burn/medium.h"
#include "one_writer_config.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quietLog();
    fuzz::oneWriterConfig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    MediumState medium;
    // The first byte: with or without a medium record, and overburning.
    Cdrecord cdrecord(fuzz::oneWriterConfig(), 0, (data[0] & 1) ? &medium : nullptr);
    cdrecord.ignoreMayNotFit = (data[0] & 2) != 0;
    for (const std::string &line : fuzz::lines(data + 1, size - 1)) {
        try {
            cdrecord.parse(line.c_str());
        } catch (Exception *e) {
            std::unique_ptr<Exception> owned(e);
            // A run ends at its first cause; the next lines try another.
            fuzz::require(e->message.length() > 0, "a cause without a text");
        }
        int written, total;
        cdrecord.getProgress(written, total);
        fuzz::require(written >= 0 && total >= 0, "progress below zero");
        fuzz::require(cdrecord.fifo() >= 0 && cdrecord.fifo() <= 100, "fifo");
        fuzz::require(cdrecord.lineKind() >= 0 && cdrecord.lineKind() <= 2, "line kind");
        const char *error = cdrecord.errorText();
        if (error != nullptr) fuzz::require(strlen(error) <= CdbRecord::kTextMax, "cause too long");
    }
    cdrecord.unitReadyPassed();
    cdrecord.noMedium();
    cdrecord.noMediumTrayClosed();
    cdrecord.becomingReady();
    return 0;
}
