// Fuzzes the HTTP request head parser with whatever a peer may send before
// it closes: the request line, the headers, Host and Accept-Language.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/exception.h"
#include "base/fuzz/fuzz_support.h"
#include "base/socket.h"
#include "web/http.h"

namespace {

// The request bytes behind a descriptor, as from a peer that sent them all
// and closed; kept in memory, so that no file is left anywhere.
int input() {
    static int fd = memfd_create("request", MFD_CLOEXEC);
    fuzz::require(fd >= 0, "memfd_create");
    return fd;
}

void load(const uint8_t *data, size_t size) {
    int fd = input();
    fuzz::require(ftruncate(fd, 0) == 0, "ftruncate");
    fuzz::require(pwrite(fd, data, size, 0) == (ssize_t)size, "pwrite");
    lseek(fd, 0, SEEK_SET);
}

void parse(bool anyMethod) {
    BufferedInputStream in(input(), Socket::kInputBufferSize);
    try {
        HTTPRequest request(in, 1000, anyMethod);
        fuzz::require(request.method.length() > 0, "a request without a method");
        const AcceptLanguageList &languages = request.acceptLanguages;
        fuzz::require(languages.size() >= 0 && languages.size() <= AcceptLanguageList::kMaxEntries,
                      "too many languages");
        for (int i = 0; i < languages.size(); i++) {
            fuzz::require(languages[i].quality >= 0 && languages[i].quality <= 100,
                          "quality range");
            if (i > 0)
                fuzz::require(languages[i - 1].quality >= languages[i].quality,
                              "languages out of order");
        }
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (bool anyMethod : {false, true}) {
        load(data, size);
        parse(anyMethod);
    }
    return 0;
}
