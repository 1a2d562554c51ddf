// Fuzzes the Ogg header reader with any bytes as an uploaded or listed file,
// and what the listing and the burn then compute from the header.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/exception.h"
#include "base/fuzz/fuzz_support.h"
#include "store/audio_header.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string path = fuzz::writeFile("track.ogg", data, size);
    AudioInfo info;
    try {
        readOggHeader(info, path.c_str());
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        return 0;
    }
    if (playingSeconds(info, AudioKind::Ogg) < 0) {
        fprintf(stderr, "broken: a negative playing time\n");
        abort();
    }
    isBurnableWAV(info);
    return 0;
}
