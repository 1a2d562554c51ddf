// Fuzzes the command line path of the burning protocol: the split of a line
// into words, the decoding of the arguments, the encoding of listed names and
// the checks that keep names inside their session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/exception.h"
#include "base/fuzz/fuzz_support.h"
#include "server/names.h"

namespace {

constexpr int kMaxWords = 5;
// The connection's line buffer holds this much.
constexpr size_t kLineMax = 1023;

bool hasControl(const std::string &s) {
    for (unsigned char c : s)
        if (c < 32 || c == 127) return true;
    return false;
}

bool thrown(void (*check)(const char *), const char *name) {
    try {
        check(name);
        return false;
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        return true;
    }
}

// Blank-separated runs of the line, counted without the splitter.
int countRuns(const std::string &line) {
    int runs = 0;
    size_t at = 0;
    while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
        runs++;
        at = line.find(' ', at);
    }
    return runs;
}

void checkDecoding(const std::string &text) {
    for (int protocol : {3, 4}) {
        for (bool utf8 : {false, true}) {
            std::string out = decodeArgument(text, protocol, utf8);
            fuzz::require(!hasControl(out), "a decoded argument holds a control character");
            // The rebuilt line must fit where the line came from.
            fuzz::require(out.size() <= text.size(), "decoding made an argument longer");
        }
    }
}

void checkEncoding(const std::string &name) {
    std::string encoded = encodeName(name);
    for (unsigned char c : encoded)
        fuzz::require(c >= 33 && c <= 126, "an encoded name holds a byte a listing cannot carry");
    if (hasControl(name)) return;
    // What a client sends back from a listing names the same file again.
    fuzz::require(encodeName(decodeArgument(encoded, 4, true)) == encoded,
                  "a listed name does not come back as itself (UTF-8)");
    // Without UTF-8 a listed byte comes back as that byte; a UTF-8 sequence
    // is listed as its code point and so comes back as another name.
    size_t highBytes = 0, highEscapes = 0;
    for (unsigned char c : name) highBytes += c >= 0x80;
    for (size_t at = 0; (at = encoded.find('%', at)) != std::string::npos; at++)
        highEscapes += at + 1 < encoded.size() && encoded[at + 1] >= '8' && encoded[at + 1] != 'u';
    if (encoded.find("%u") == std::string::npos && highBytes == highEscapes)
        fuzz::require(decodeArgument(encoded, 4, false) == name,
                      "a listed name does not come back as itself");
}

void checkNames(const std::string &name) {
    bool climbs = ("/" + name + "/").find("/../") != std::string::npos;
    fuzz::require(thrown(checkName, name.c_str()) == climbs,
                  "checkName misjudged a \"..\" component");
    if (climbs) return;
    // Only "", "." and "/" between the components: the track itself.
    bool onlyDots =
        name.find_first_not_of("./") == std::string::npos && name.find("..") == std::string::npos;
    fuzz::require(thrown(checkFileName, name.c_str()) == onlyDots,
                  "checkFileName misjudged a name of the session's track");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the protocol version and useUTF8.
    int protocol = (data[0] & 7) + 1;
    bool utf8 = (data[0] & 8) != 0;
    std::string bytes((const char *)data + 1, size - 1);
    // A line ends at its first NUL as the connection reads it.
    std::string line = bytes.substr(0, strnlen(bytes.c_str(), kLineMax));

    std::string words[kMaxWords];
    int count = splitCommandLine(line.c_str(), words, kMaxWords, protocol, utf8);
    int runs = countRuns(line);
    fuzz::require(count == (runs < kMaxWords ? runs : kMaxWords),
                  "the line split into the wrong count");
    if (count > 0) {
        size_t start = line.find_first_not_of(' ');
        fuzz::require(words[0] == line.substr(start, line.find(' ', start) - start),
                      "the command word is not the line's first word");
    }
    for (int i = 1; i < count; i++)
        fuzz::require(!hasControl(words[i]), "an argument holds a control");

    checkDecoding(bytes);
    checkEncoding(bytes);
    checkNames(line);
    return 0;
}
