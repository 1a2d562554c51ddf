// Tests of argument decoding, name encoding and the file-name checks.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/exception.h"
#include "base/tests/test_util.h"
#include "server/names.h"

namespace {

// Feeds tables of names to the decoding, encoding and checking functions and compares each result
// or error text with a literal. The tests share no state and can run in any order. In the decoding
// table, protocols 1 to 3 use backslash escapes and 4 and 5 percent escapes, and each scheme
// leaves the other's escapes untouched. Broken escapes become an underscore, as "%zz" gives "_z",
// but one cut off right after "%" or "%u" is dropped.
TEST(Names, DecodeArgument) {
    struct Case {
        const char *in;
        int protocol;
        bool utf8;
        std::string want;
    } cases[] = {
        {"x%20y", 4, false, "x y"},
        {"%zz", 4, false, "_z"},
        {"%u20AC", 4, true, "\xE2\x82\xAC"},
        {"%u20ac", 4, false, "_"},
        {"%E4", 4, false, "\xE4"},
        {"%E4", 4, true, "\xC3\xA4"},
        {"%00x", 4, false, "_x"},
        {"ab%", 4, false, "ab"},
        {"ab%u", 4, false, "ab"},
        {"a%4", 4, false, "a_"},
        {"%u12", 4, false, "_2"},
        {"%41%42", 5, false, "AB"},
        {"x\\_y", 3, false, "x y"},
        {"a\\\\b\\c", 1, false, "a\\bc"},
        {"end\\", 2, false, "end"},
        {"x%20y", 3, false, "x%20y"},
        {"x\\_y", 4, false, "x\\_y"},
        // No escape and no byte of the line yields a control character: a
        // name must not break the line formats of the accounts and the log.
        {"x%0Aevil", 4, false, "x_evil"},
        {"evil%0Aname%09tab", 4, true, "evil_name_tab"},
        {"%01%1F%20%7E%7F", 4, false, "__ ~_"},
        {"%u000D%u007F%u0041", 4, true, "__A"},
        {"a\x7F"
         "b",
         4, false, "a_b"},
        {"a\\\x7F"
         "b\x7F",
         3, false, "a_b_"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(decodeArgument(c.in, c.protocol, c.utf8), c.want)
            << c.in << " protocol " << c.protocol << " utf8 " << c.utf8;
    }
}

TEST(Names, EncodeName) {
    struct Case {
        // Both "\xC3\xA4" and the lone "\xE4" encode to "%E4", so the original bytes cannot be
        // told from the result.
        std::string in, want;
    } cases[] = {
        {"a b", "a%20b"},
        {"%", "%25"},
        {"\xE2\x82\xAC", "%u20AC"},
        {"\xC3\xA4", "%E4"},
        {"\xE4", "%E4"},         // a lone byte stands for itself
        {"\xC0\x80", "%C0%80"},  // over-long forms are not decoded
        {"plain-Name_1.txt", "plain-Name_1.txt"},
        {"tab\t", "tab%09"},
    };
    for (auto &c : cases) EXPECT_EQ(encodeName(c.in), c.want) << c.in;
}

TEST(Names, CheckName) {
    for (const char *ok : {"a/b", "./a", "a//b", "...", "..a/b..", "/abs/x", ""}) {
        EXPECT_NO_THROW(checkName(ok)) << ok;
    }
    // Two dots are refused only as a whole path component: "a//..//b" fails, while "..a/b.." above
    // passes.
    for (const char *bad : {"..", "a/../b", "../x", "x/..", "/..", "a//..//b"}) {
        try {
            checkName(bad);
            ADD_FAILURE() << bad << " passed";
        } catch (Exception *e) {
            // The exception is thrown as a pointer, so the catcher must delete it; the unique_ptr
            // does so.
            std::unique_ptr<Exception> owned(e);
            EXPECT_STREQ(e->message.c_str(), "file name contains /../");
        }
    }
}

TEST(Names, CheckFileName) {
    for (const char *ok : {"a", "./a", "a/.", "/x/", ".../", "..a"}) {
        // An empty message means that nothing was thrown.
        EXPECT_EQ(testutil::thrownMessage([&] { checkFileName(ok); }), "") << ok;
    }
    // A name needs a component other than "." to pass, so "//./." counts as empty while "a/." does
    // not. The empty name passes checkName but fails here.
    struct Case {
        const char *name, *error;
    } cases[] = {
        {"", "file name is empty"},          {"/", "file name is empty"},
        {".", "file name is empty"},         {"./", "file name is empty"},
        {"//./.", "file name is empty"},     {"a/..", "file name contains /../"},
        {"../x", "file name contains /../"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(testutil::thrownMessage([&] { checkFileName(c.name); }), c.error) << c.name;
    }
}

}  // namespace
