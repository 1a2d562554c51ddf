// Fuzzes the configuration file loader: any bytes as the file, loaded into a
// fresh configuration, whose own file is then written from what was read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/exception.h"
#include "base/fuzz/fuzz_support.h"
#include "config/config.h"
#include "config/config_document.h"

namespace {

struct Files {
    std::string config, passwd, group;
};

const Files &files() {
    static const Files f = [] {
        Files made;
        made.passwd = fuzz::writeFile("passwd",
                                      "root:x:0:0:root:/root:/bin/sh\n"
                                      "cdwriter:x:1000:1000::/home/cdwriter:/bin/sh\n");
        made.group = fuzz::writeFile("group", "root:x:0:\ncdwriter:x:1000:\n");
        // Present, so that a load does not write them.
        fuzz::writeFile("greeting", "Welcome.\n");
        fuzz::writeFile("waitForCD", "Insert a disc.\n");
        made.config = fuzz::scratchDir() + "/config";
        return made;
    }();
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quietLog();
    files();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An empty file would be replaced by the default one: that is one input.
    fuzz::writeFile("config", data, size);
    const Files &f = files();
    Config config(f.config.c_str(), f.passwd.c_str(), f.group.c_str());
    std::shared_ptr<Exception> error = config.pendingError();
    if (error && error->message.length() == 0) {
        fprintf(stderr, "broken: a load error without a message\n");
        abort();
    }
    // What was read goes into the file the configuration writes of itself;
    // only for a file without errors, as writing it costs far more than the
    // load.
    if (!error) {
        try {
            String document;
            ConfigDocument(config.settings()).write(document, false);
        } catch (Exception *e) {
            std::unique_ptr<Exception> owned(e);
        }
    }
    return 0;
}
