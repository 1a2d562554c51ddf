// Fuzzes the cdrdao output parser: any lines, one after the other, into the
// parser of one copy, with the medium record it fills.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/exception.h"
#include "base/fuzz/fuzz_support.h"
#include "base/fuzz/lines.h"
#include "burn/cdrdao.h"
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
    // The first byte: with or without a medium record.
    Cdrdao cdrdao(fuzz::oneWriterConfig(), (data[0] & 1) ? &medium : nullptr);
    for (const std::string &line : fuzz::lines(data + 1, size - 1)) {
        try {
            cdrdao.parse(line.c_str());
        } catch (Exception *e) {
            std::unique_ptr<Exception> owned(e);
            fuzz::require(e->message.length() > 0, "a failure without a text");
        }
        fuzz::require(cdrdao.lineKind() == 0 || cdrdao.lineKind() == 1, "line kind");
        if (cdrdao.lineKind() == 1) {
            fuzz::require(cdrdao.writtenMB() >= 0 && cdrdao.writtenMB() <= cdrdao.totalMB(),
                          "written within the total");
            fuzz::require(cdrdao.bufferFill() >= 0 && cdrdao.bufferFill() <= 100, "fill");
        }
    }
    return 0;
}
