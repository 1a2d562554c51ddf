// Tests of the name-value line syntax and its value parsers.
#include <gtest/gtest.h>

#include <string>

#include "base/exception.h"
#include "base/tests/test_util.h"
#include "config/config_line.h"

namespace {

std::string text(String &s) {
    return s.c_str();
}

using testutil::thrownMessage;

// Blanks and '=' in a row form one separator, while a later '=' belongs to the value, as in "value
// = with = inside". A '#' starts a comment in the first column but is part of the name after a
// blank.
TEST(ConfigLine, SplitsNameAndValue) {
    struct Case {
        const char *line;
        const char *name;
        const char *value;
    } cases[] = {
        {"portNo 12411", "portNo", "12411"},
        {"portNo=12411", "portNo", "12411"},
        {"  \tportNo  =  12411  \t", "portNo", "12411"},
        {"portNo==12411\n", "portNo", "12411"},
        {"portNo = \t= 12411", "portNo", "12411"},
        {"organization = a b\t c  \n", "organization", "a b\t c"},
        {"value = with = inside", "value", "with = inside"},
        {"name\n", "name", ""},
        {"name =   ", "name", ""},
        {"= value", "", "value"},
        {"#portNo 1", "", ""},
        {"  #portNo 1", "#portNo", "1"},
        {"", "", ""},
        {"   \t \n", "", ""},
        {"a#b c#d", "a#b", "c#d"},
    };
    // The outputs start with text and are reused from case to case, so an empty result proves that
    // splitConfigLine clears them instead of leaving them alone.
    String name("stale");
    String value("stale");
    for (const Case &c : cases) {
        splitConfigLine(c.line, name, value);
        EXPECT_EQ(text(name), c.name) << '"' << c.line << '"';
        EXPECT_EQ(text(value), c.value) << '"' << c.line << '"';
    }
}

TEST(ConfigLine, StopsAtNulAndNewline) {
    // The NUL comes before the newline, so the value must end there, without the blanks or bytes
    // that follow it.
    const char line[] = "maxSpeed = 4\0garbage\n";
    String name;
    String value;
    splitConfigLine(line, name, value);
    EXPECT_EQ(text(name), "maxSpeed");
    EXPECT_EQ(text(value), "4");
    splitConfigLine("maxSpeed 4\nnext 5", name, value);
    EXPECT_EQ(text(value), "4");
}

TEST(ConfigLine, ParseBoolean) {
    struct Case {
        const char *text;
        int result;  // 1, 0, or -1 for "throws"
    } cases[] = {{"1", 1},    {"on", 1},    {"TRUE", 1},  {" \tOn \t", 1}, {"0", 0},
                 {"off", 0},  {"False", 0}, {"yes", -1},  {"", -1},        {"onn", -1},
                 {"o n", -1}, {"2", -1},    {"truex", -1}};
    for (const Case &c : cases) {
        if (c.result < 0) {
            EXPECT_EQ(thrownMessage([&] { parseBoolean(c.text); }), "invalid boolean") << c.text;
        } else {
            bool v = false;
            // Requires that nothing was thrown; otherwise the initial false would pass for a
            // parsed one.
            EXPECT_EQ(thrownMessage([&] { v = parseBoolean(c.text); }), "") << c.text;
            EXPECT_EQ(v, c.result == 1) << c.text;
        }
    }
}

// Leading spaces are taken; a leading tab, a plus sign and trailing blanks are not, and text
// without digits counts as 0. The range is that of int32_t: 2147483647 passes and 2147483648
// throws.
TEST(ConfigLine, ParseInteger) {
    struct Case {
        const char *text;
        int32_t value;
        bool ok;
    } cases[] = {
        {"12411", 12411, true},
        {"   -5", -5, true},
        {"", 0, true},
        {"-", 0, true},
        {"007", 7, true},
        {"2147483647", INT32_MAX, true},
        {"-2147483648", INT32_MIN, true},
        {"2147483648", 0, false},
        {"99999999999999999999999", 0, false},
        {"12x", 0, false},
        {"12 ", 0, false},
        {"+5", 0, false},
        {"\t5", 0, false},
        {"--5", 0, false},
    };
    for (const Case &c : cases) {
        // No case expects -1, so a 0 for "" or "-" must come from the parser.
        int32_t v = -1;
        std::string error = thrownMessage([&] { v = parseInteger(c.text); });
        if (c.ok) {
            EXPECT_EQ(error, "") << c.text;
            EXPECT_EQ(v, c.value) << c.text;
        } else {
            EXPECT_EQ(error, std::string("invalid integer <") + c.text + ">");
        }
    }
}

}  // namespace
