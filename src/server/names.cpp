// Argument decoding, name encoding for listings and the name checks of the
// burning protocol.
#include "server/names.h"

#include <cstdio>
#include <cstring>

#include "base/exception.h"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads `digits` hexadecimal digits at p; -1 when one of them is not.
long hexRun(const char *p, int digits) {
    long v = 0;
    for (int i = 0; i < digits; i++) {
        int h = hexValue(p[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Control characters would break the line formats names end up in (the
// accounts file, the log, file names in the spool).
bool isControl(long cp) {
    return cp < 32 || cp == 127;
}

// A byte of the line that is copied as it is.
void appendByte(std::string &out, char c, bool *replaced) {
    bool control = isControl((unsigned char)c);
    if (control) *replaced = true;
    out += control ? '_' : c;
}

void appendCodePoint(std::string &out, long cp, bool useUTF8, bool *replaced) {
    if (isControl(cp)) {
        *replaced = true;
        out += '_';
        // ASCII stays in either encoding, the rest of Latin-1 only without
        // UTF-8 (below): two rows that do the same on purpose.
    } else if (cp <= 127) {  // NOLINT(bugprone-branch-clone)
        out += (char)cp;
    } else if (useUTF8) {
        if (cp <= 2047) {
            out += (char)(0xC0 | (cp >> 6));
            out += (char)(0x80 | (cp & 0x3F));
        } else {
            out += (char)(0xE0 | (cp >> 12));
            out += (char)(0x80 | ((cp >> 6) & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        }
    } else if (cp <= 255) {
        out += (char)cp;
    } else {
        out += '_';
    }
}

}  // namespace

std::string decodeArgument(const std::string &text, int protocol, bool useUTF8,
                           bool *escapedControl) {
    bool ignored = false;
    bool *replaced = escapedControl ? escapedControl : &ignored;
    *replaced = false;
    std::string out;
    const char *p = text.c_str();
    if (protocol > 3) {
        while (*p) {
            if (*p != '%') {
                appendByte(out, *p++, replaced);
                continue;
            }
            bool wide = p[1] == 'u';
            const char *digits = p + (wide ? 2 : 1);
            if (*digits == 0) break;  // "%" or "%u" at the end ends the text
            int count = wide ? 4 : 2;
            // The run must not reach past the end: strnlen keeps us in bounds.
            long cp = strnlen(digits, count) == (size_t)count ? hexRun(digits, count) : -1;
            if (cp < 0) {
                out += '_';
                p = digits + 1;  // the escape and the one character after it
                continue;
            }
            appendCodePoint(out, cp, useUTF8, replaced);
            p = digits + count;
        }
    } else {
        while (*p) {
            if (*p != '\\') {
                appendByte(out, *p++, replaced);
                continue;
            }
            if (p[1] == 0) break;
            appendByte(out, p[1] == '_' ? ' ' : p[1], replaced);
            p += 2;
        }
    }
    return out;
}

int splitCommandLine(const char *line, std::string *words, int maxWords, int protocol, bool useUTF8,
                     unsigned *escapedControls) {
    int count = 0;
    const char *p = line;
    while (count < maxWords) {
        while (*p == ' ') p++;
        if (*p == 0) break;
        size_t len = strcspn(p, " ");
        words[count++].assign(p, len);
        p += len;
    }
    if (escapedControls) *escapedControls = 0;
    for (int i = 1; i < count; i++) {
        bool replaced = false;
        words[i] = decodeArgument(words[i], protocol, useUTF8, &replaced);
        if (replaced && escapedControls) *escapedControls |= 1u << i;
    }
    return count;
}

std::string encodeName(const std::string &name) {
    std::string out;
    const unsigned char *p = (const unsigned char *)name.c_str();
    const unsigned char *end = p + name.size();
    char buf[8];
    while (p < end) {
        long cp = *p;
        int used = 1;
        if ((p[0] & 0xE0) == 0xC0 && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
            long v = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
            if (v >= 0x80) {
                cp = v;
                used = 2;
            }
        } else if ((p[0] & 0xF0) == 0xE0 && end - p >= 3 && (p[1] & 0xC0) == 0x80 &&
                   (p[2] & 0xC0) == 0x80) {
            long v = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
            if (v >= 0x800) {
                cp = v;
                used = 3;
            }
        }
        p += used;
        if (cp >= 33 && cp <= 126 && cp != '%') {
            out += (char)cp;
        } else if (cp <= 255) {
            snprintf(buf, sizeof buf, "%%%02X", (unsigned)cp);
            out += buf;
        } else {
            snprintf(buf, sizeof buf, "%%u%04X", (unsigned)cp);
            out += buf;
        }
    }
    return out;
}

void checkName(const char *name) {
    const char *p = name;
    while (true) {
        const char *slash = strchr(p, '/');
        size_t len = slash ? (size_t)(slash - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') throw new Exception("file name contains /../");
        if (!slash) return;
        p = slash + 1;
    }
}

void checkFileName(const char *name) {
    checkName(name);
    // Without a component other than "" and "." the name is the session's
    // track itself: writing or removing it would take the whole track.
    for (const char *p = name; *p;) {
        size_t len = strcspn(p, "/");
        if (len > 1 || (len == 1 && p[0] != '.')) return;
        p += len;
        if (*p == '/') p++;
    }
    throw new Exception("file name is empty");
}
