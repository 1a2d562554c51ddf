// Tests of the hints' plain text: the markup the checks write, as the terminal shows it.
#include <gtest/gtest.h>

#include <string>

#include "config/hint_text.h"

namespace {

struct Case {
    const char *markup;
    const char *text;
};

// Hints as the checks write them, and what an administrator reads.
const Case kCases[] = {
    {"", ""},
    {"Install the dvd+rw-tools 5.2 or above", "Install the dvd+rw-tools 5.2 or above"},
    {"Try\n<ul>\n<li>run<br>[chown cdwriter /etc/BSTserver/]</li></ul>",
     "Try\n  - run\n      chown cdwriter /etc/BSTserver/"},
    {"Try one of\n<ul>\n<li>run<br>[chown root.cdwriter /usr/bin/wodim<br>\nchmod 4750 "
     "/usr/bin/wodim]</li>\n<li>set <b>user=root</b> in /etc/BSTserver/config</li></ul>",
     "Try one of\n  - run\n      chown root.cdwriter /usr/bin/wodim\n      chmod 4750 "
     "/usr/bin/wodim\n  - set user=root in /etc/BSTserver/config"},
    {"Try\n<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td><pre>$ chown cdwriter "
     "/dev/sg0\n$ chmod u+rw /dev/sg0</pre></td></tr></table>",
     "Try\n$ chown cdwriter /dev/sg0\n$ chmod u+rw /dev/sg0"},
    // What only looks like markup stays: a path or a message may hold it.
    {"keep <i>this</i> and a[1", "keep <i>this</i> and a[1"},
};

TEST(HintText, MarkupBecomesIndentedLines) {
    for (const Case &c : kCases) {
        EXPECT_EQ(hintText(c.markup), c.text) << "hint: " << c.markup;
    }
}

}  // namespace
