// What the fuzz targets share: one temporary directory per process, removed
// at exit, files written into it, and a log that writes nowhere.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/log.h"
#include "base/tests/temp_dir.h"

namespace fuzz {

// The process's scratch directory below TMPDIR; made on first use. Never
// destroyed, so that it is still there for the removal at exit.
inline const std::string &scratchDir() {
    static const std::string *dir = [] {
        auto *d = new std::string(testutil::makeTempDir("bstfuzz"));
        if (d->empty()) {
            fprintf(stderr, "fuzz: no temporary directory below %s\n",
                    testutil::tempRoot().c_str());
            abort();
        }
        atexit([] { testutil::removeTree(scratchDir()); });
        return d;
    }();
    return *dir;
}

// scratchDir()/name holding exactly the given bytes.
inline std::string writeFile(const std::string &name, const void *data, size_t size) {
    std::string path = scratchDir() + "/" + name;
    // A new file each time: ext4 flushes a file rewritten in place when it
    // is closed, which would make every execution wait for the disk.
    unlink(path.c_str());
    FILE *f = fopen(path.c_str(), "we");
    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        perror(path.c_str());
        abort();
    }
    return path;
}

inline std::string writeFile(const std::string &name, const std::string &text) {
    return writeFile(name, text.data(), text.size());
}

// A check of what the code under test promises; a broken one ends the run
// as a crash, so that libFuzzer keeps the input.
inline void require(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "broken: %s\n", what);
        abort();
    }
}

// Installed for the whole run: a log never opened writes nothing, so the
// parsers' messages cost little and leave no file behind.
inline void quietLog() {
    static Log silent;
    Log::install(&silent);
}

}  // namespace fuzz
