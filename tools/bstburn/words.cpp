// Protocol-4 word escapes and the station's address.
#include "words.h"

#include <algorithm>
#include <cstdlib>

namespace bstburn {

namespace {

// Converts words to and from their percent-escaped form, splits a station address into host, port
// and encryption, and picks the likeliest meaning of a mistyped word. The public functions share
// no state and can be called in any order. Malformed escapes are passed through as text, whereas a
// malformed address yields no result at all. hexValue returns -1 for a character that is no hex
// digit, which decodeWord relies on to reject an escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits end at 0xFFFF, so three bytes are enough. For example 0xE9 becomes C3 A9.
void appendUtf8(std::string &out, unsigned code) {
    if (code < 0x80) {
        out += (char)code;
    } else if (code < 0x800) {
        out += (char)(0xC0 | (code >> 6));
        out += (char)(0x80 | (code & 0x3F));
    } else {
        out += (char)(0xE0 | (code >> 12));
        out += (char)(0x80 | ((code >> 6) & 0x3F));
        out += (char)(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string encodeWord(const std::string &word) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(word.size());
    // Unsigned, since a negative char would pass the test against the blank and index digits out
    // of range. "a b%" becomes "a%20b%25".
    for (unsigned char c : word) {
        if (c <= ' ' || c == '%' || c == 127) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += (char)c;
        }
    }
    return out;
}

std::string decodeWord(const std::string &word) {
    std::string out;
    for (size_t i = 0; i < word.size(); i++) {
        if (word[i] != '%') {
            out += word[i];
            continue;
        }
        size_t digits = 2, start = i + 1;
        if (start < word.size() && word[start] == 'u') {
            digits = 4;
            start++;
        }
        unsigned code = 0;
        // An escape cut off by the end of the word is refused before any digit is read.
        bool good = start + digits <= word.size();
        for (size_t k = 0; good && k < digits; k++) {
            int v = hexValue(word[start + k]);
            good = v >= 0;
            code = code * 16 + (unsigned)v;
        }
        if (!good) {
            // Keeps just the "%" and resumes at the next character, so "%%41" gives "%A".
            out += word[i];
            continue;
        }
        // Two digits name a byte; four name a code point.
        if (digits == 2)
            out += (char)code;
        else
            appendUtf8(out, code);
        // Stops on the last digit; the loop's own increment steps past it.
        i = start + digits - 1;
    }
    return out;
}

std::optional<Address> parseAddress(const std::string &given, bool tls) {
    Address a;
    std::string text = given;
    for (const char *scheme : {"bsts://", "bstp://"}) {
        if (text.compare(0, 7, scheme) == 0) {
            tls = tls || scheme[3] == 's';
            text = text.substr(7);
            // A trailing slash, as a URL may have one.
            if (!text.empty() && text.back() == '/') text.pop_back();
            if (text.find('/') != std::string::npos) return std::nullopt;
        }
    }
    a.tls = tls;
    a.port = tls ? kDefaultTlsPort : kDefaultPort;
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        a.host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return std::nullopt;
    } else {
        size_t colon = text.rfind(':');
        // More than one colon without brackets: a bare IPv6 address.
        if (colon != std::string::npos && text.find(':') != colon) colon = std::string::npos;
        // With colon at npos this takes the whole text, so "::1" is a host with the default port.
        a.host = text.substr(0, colon);
        if (colon != std::string::npos) rest = text.substr(colon);
    }
    if (a.host.empty()) a.host = "localhost";
    if (!rest.empty()) {
        std::string digits = rest.substr(1);
        // Five digits at most keep atoi within int; 99999 is then refused by the range check.
        // "host:" fails for having no digits.
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        a.port = atoi(digits.c_str());
        if (a.port < 1 || a.port > 65535) return std::nullopt;
    }
    return a;
}

namespace {

// Letters added, removed or changed to turn a into b.
size_t editDistance(const std::string &a, const std::string &b) {
    // One row of the distance table, overwritten for each letter of a. "brun" to "burn" costs 2,
    // as a swap counts as two changes.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t above = row[j];
            // row[j] still holds the value for the previous letter of a, row[j - 1] is already
            // new, and diagonal saves the old row[j - 1].
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string nearestWord(const std::string &typed, const std::vector<std::string> &candidates) {
    std::string best;
    size_t bestDistance = 0;
    for (const std::string &c : candidates) {
        size_t d = editDistance(typed, c);
        // On a tie the earlier candidate stays.
        if (best.empty() || d < bestDistance) {
            best = c;
            bestDistance = d;
        }
    }
    // Distance 2 in four letters is accepted, 3 is not.
    return bestDistance * 2 <= std::max(typed.size(), best.size()) ? best : "";
}

}  // namespace bstburn
