// Fuzzes the reader of a session's info file, with any bytes as the file in
// an otherwise empty session directory.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fuzz/fuzz_support.h"
#include "store/session.h"

namespace {

const std::string &sessionDir() {
    static const std::string dir = [] {
        std::string d = fuzz::scratchDir() + "/session";
        mkdir(d.c_str(), 0700);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quietLog();
    sessionDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::writeFile("session/BSTserver.info", data, size);
    SessionInfo read;
    bool hasSize = readSessionInfo(sessionDir(), read);
    SessionInfo info;
    if (!sessionInfoOf(sessionDir(), info)) {
        fprintf(stderr, "broken: an info file that is not seen\n");
        abort();
    }
    // The directory holds nothing but the info file, so where the file has
    // no size the counts are all zeros.
    bool same = hasSize ? info.files == read.files && info.tracks == read.tracks &&
                              info.sizeInKBytes == read.sizeInKBytes
                        : info.files == 0 && info.tracks == 0 && info.sizeInKBytes == 0;
    if (!same) {
        fprintf(stderr, "broken: the counts of an info file differ between readers\n");
        abort();
    }
    return 0;
}
