// Splitting and judging the name-value lines of the configuration and info files.
#include "config/config_line.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "base/exception.h"

namespace {
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}
}  // namespace

// One pointer walks the line once: "  portNo = 81 " gives "portNo" and "81", and a name alone
// gives an empty value. The separator is any run of blanks and '=', so a value cannot begin with
// '=', but a later one, as in "/?a=b", is kept.
void splitConfigLine(const char *line, String &name, String &value) {
    name = "";
    value = "";
    if (line == nullptr || line[0] == '#') return;
    const char *p = line;
    while (isBlank(*p)) p++;
    const char *nameStart = p;
    while (*p && *p != '\n' && !isBlank(*p) && *p != '=') p++;
    std::string n(nameStart, p - nameStart);
    while (isBlank(*p) || *p == '=') p++;
    const char *valueStart = p;
    while (*p && *p != '\n') p++;
    const char *valueEnd = p;
    while (valueEnd > valueStart && isBlank(valueEnd[-1])) valueEnd--;
    std::string v(valueStart, valueEnd - valueStart);
    name = n.c_str();
    value = v.c_str();
}

bool parseBoolean(const char *text) {
    const char *begin = text;
    while (isBlank(*begin)) begin++;
    const char *end = begin + strlen(begin);
    while (end > begin && isBlank(end[-1])) end--;
    std::string word(begin, end - begin);
    // The whole word must match, so "only" is not taken for "on"; an empty text matches nothing
    // and throws.
    for (const char *t : {"1", "on", "true"}) {
        if (strcasecmp(word.c_str(), t) == 0) return true;
    }
    for (const char *f : {"0", "off", "false"}) {
        if (strcasecmp(word.c_str(), f) == 0) return false;
    }
    throw new Exception("invalid boolean");
}

int32_t parseInteger(const char *text) {
    const char *p = text;
    while (*p == ' ') p++;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }
    // Accumulated in 64 bits and checked, so that a long digit run is an
    // error instead of a silently wrapped value.
    int64_t value = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9') break;
        value = value * 10 + (*p - '0');
        // The limit is one above INT32_MAX because -2147483648 is valid. Stopping here also keeps
        // value far from overflowing 64 bits.
        if (value > (int64_t)INT32_MAX + 1) break;
    }
    // A character left over means a stray one, as in "12x" or "80 ", or a number cut off as too
    // large.
    if (*p != 0 || (!negative && value > INT32_MAX) || value > (int64_t)INT32_MAX + 1) {
        throw new Exception(String::empty + "invalid integer <" + text + ">");
    }
    return (int32_t)(negative ? -value : value);
}
