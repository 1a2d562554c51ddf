// The configuration the drivers' fuzz targets give their parsers: one
// writer and one reader, built once from files in the scratch directory.
#pragma once

#include <string>

#include "base/fuzz/fuzz_support.h"
#include "config/config.h"

namespace fuzz {

inline Config &oneWriterConfig() {
    static Config *c = [] {
        std::string passwd = writeFile("passwd", "root:x:0:0:root:/root:/bin/sh\n");
        std::string group = writeFile("group", "root:x:0:\n");
        writeFile("greeting", "Welcome.\n");
        writeFile("waitForCD", "Insert a disc.\n");
        std::string file = writeFile("config", "CDwriters=0,0,0\nCDROMs=0,1,0\n");
        return new Config(file.c_str(), passwd.c_str(), group.c_str());
    }();
    return *c;
}

}  // namespace fuzz
