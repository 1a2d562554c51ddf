// Escaping text for HTML pages.
#include "base/html.h"

// Copies the text byte by byte, replacing the five special characters, so a<b becomes a&lt;b. Text
// already escaped is escaped again, so apply this once per value.
std::string htmlEscape(const std::string &in) {
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}
