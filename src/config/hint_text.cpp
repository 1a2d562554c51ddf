// Turns a check's hint markup into plain lines for --check-config, the
// machine-readable status document and the service manager's status line.
#include "config/hint_text.h"

#include <cstring>
#include <vector>

namespace {

// Turns markup into indented plain text in one pass from left to right. The pass fills a list of
// lines, where list items, line breaks and command brackets open a new line of a given kind and
// ordinary characters join the last one. A second loop then trims the lines, drops the blank ones
// and puts the indentation of their kind in front.
enum class LineKind { Text, Item, Command };

struct Line {
    LineKind kind;
    std::string text;
};

// Tags that only format: they vanish. Anything else in angle brackets is
// kept as written, since a path or a message may hold a '<'.
const char *const kDropped[] = {"<ul>",   "</ul>", "</li>", "<b>",  "</b>",  "<pre>",
                                "</pre>", "<tr>",  "</tr>", "<td>", "</td>", "</table>"};

bool startsWith(const std::string &s, size_t at, const char *prefix) {
    return s.compare(at, strlen(prefix), prefix) == 0;
}

std::string trimmed(const std::string &s) {
    size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    size_t last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

}  // namespace

std::string hintText(const std::string &hint) {
    std::vector<Line> lines(1, Line{LineKind::Text, ""});
    bool inCommand = false;
    auto newLine = [&](LineKind kind) { lines.push_back(Line{kind, ""}); };
    for (size_t i = 0; i < hint.size();) {
        bool dropped = false;
        for (const char *tag : kDropped) {
            if (startsWith(hint, i, tag)) {
                i += strlen(tag);
                dropped = true;
                break;
            }
        }
        if (dropped) continue;
        if (startsWith(hint, i, "<table")) {
            size_t end = hint.find('>', i);
            // A table tag without its closing '>' swallows the rest of the hint, which also ends
            // the scan.
            i = end == std::string::npos ? hint.size() : end + 1;
        } else if (startsWith(hint, i, "<li>")) {
            newLine(LineKind::Item);
            i += 4;
        } else if (startsWith(hint, i, "<br>") || hint[i] == '\n') {
            // A break between [ and ] stays a command, so two commands in one pair of brackets
            // give two indented lines.
            newLine(inCommand ? LineKind::Command : LineKind::Text);
            i += hint[i] == '\n' ? 1 : 4;
        } else if (hint[i] == '[' && !inCommand && hint.find(']', i) != std::string::npos) {
            // Without a later ']' the bracket is no command and falls through to be kept as text.
            inCommand = true;
            newLine(LineKind::Command);
            i++;
        } else if (hint[i] == ']' && inCommand) {
            inCommand = false;
            newLine(LineKind::Text);
            i++;
        } else {
            lines.back().text += hint[i++];
        }
    }
    std::string out;
    for (const Line &l : lines) {
        std::string text = trimmed(l.text);
        // Breaks beside list tags leave blank lines behind; dropping them here spares the branches
        // above from looking at their neighbours.
        if (text.empty()) continue;
        if (!out.empty()) out += '\n';
        out += l.kind == LineKind::Item ? "  - " : l.kind == LineKind::Command ? "      " : "";
        out += text;
    }
    return out;
}
