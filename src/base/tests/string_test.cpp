// Tests of the value types and the text temporaries built from String::empty.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "base/exception.h"
#include "base/string.h"
#include "test_log.h"
#include "test_util.h"

namespace {

using testutil::thrownMessage;

// Pins down exact texts, error messages, buffer capacities and ownership for String, StringBuffer,
// Integer, Boolean and Exception. Appending to String::empty yields a temporary that a
// constructor, an assignment or String::free uses up, while appending to an ordinary String
// changes that object itself. Leaks show up by comparing StringBuffer::aliveCount() before and
// after an inner scope; the count is shared by the whole process. Warnings are read back through a
// CapturedLog, which has to exist before the code that logs. text() returns a copy, so its result
// outlives the String.
std::string text(String *s) {
    std::string r = s->c_str();
    return r;
}

TEST(String, ConstructionAndNull) {
    String n(nullptr);
    EXPECT_STREQ(n.c_str(), "<null>");
    // The cast gives the null the type of a C text, so the append of text is what runs.
    String *t = String::empty + (const char *)nullptr;
    EXPECT_TRUE(t->temporary());
    EXPECT_EQ(text(t), "<null>");
    // Nothing has used t up, as text() only copied from it, so it is freed by hand.
    String::free(t);
    String e;
    EXPECT_EQ(e.length(), 0);
    EXPECT_EQ(e.getBuffer().capacity(), 0);
}

TEST(String, DecimalTexts) {
    struct Case {
        long long value;
        const char *want;
    } cases[] = {{0, "0"},
                 {-42, "-42"},
                 {7, "7"},
                 {2147483647, "2147483647"},
                 {-2147483648LL, "-2147483648"}};
    for (auto &c : cases) {
        // The smallest int, -2147483648, has no positive counterpart in 32 bits, so a conversion
        // that simply negates first would overflow on that row.
        String s(String::empty + (int)c.value);
        EXPECT_STREQ(s.c_str(), c.want);
        // valueOf hands over an object the caller deletes, unlike the temporary above, which the
        // constructor of s consumes.
        std::unique_ptr<String> v(String::valueOf((int)c.value));
        EXPECT_STREQ(v->c_str(), c.want);
    }
}

TEST(String, ChainFromEmptyIsOneTemporaryAndEmptyStaysEmpty) {
    int before = StringBuffer::aliveCount();
    {
        String port("12411");
        // The chain mixes a C text, a String, a char and an int: ' ' goes in as a character, not
        // as the number 32, and -1 as decimal text.
        String s(String::empty + "cannot bind socket to port " + port + ' ' + -1);
        EXPECT_STREQ(s.c_str(), "cannot bind socket to port 12411 -1");
        EXPECT_FALSE(s.temporary());
        // Had the append gone into String::empty itself, later chains would start with this text.
        EXPECT_EQ(String::empty.length(), 0);
    }
    EXPECT_EQ(StringBuffer::aliveCount(), before);
}

TEST(String, AppendToOrdinaryStringModifiesItInPlace) {
    String dir;
    dir = "";
    // No assignment back to dir is needed, since the append has already changed it. r is just
    // another pointer to dir and must not be freed.
    String *r = dir + "/var" + "/spool";
    EXPECT_EQ(r, &dir);
    EXPECT_STREQ(dir.c_str(), "/var/spool");
}

TEST(String, AssignmentConsumesTemporary) {
    int before = StringBuffer::aliveCount();
    {
        String s("old");
        // Two buffers have to go here, the one holding "old" and one of the temporary's; a
        // forgotten one raises the count compared at the end.
        s = String::empty + "new " + 5;
        EXPECT_STREQ(s.c_str(), "new 5");
        s = "plain";
        EXPECT_STREQ(s.c_str(), "plain");
        String other("x");
        s = other;
        // Through a reference, so that the compiler does not take the
        // self-assignment tested for a slip.
        String &same = s;
        // An assignment that dropped the target's text before reading the source would lose "x"
        // here.
        s = same;
        EXPECT_STREQ(s.c_str(), "x");
    }
    EXPECT_EQ(StringBuffer::aliveCount(), before);
}

// Assigning from a String only reads it: a text pointer its owner (or
// another thread) got from c_str stays valid, traced or not.
TEST(String, AssignmentFromAStringLeavesItsTextPointerValid) {
    for (const char *topics : {"", "String"}) {
        CapturedLog log(1, topics);
        String source("shared text");
        const char *p = source.c_str();
        String target;
        target = source;
        EXPECT_STREQ(p, "shared text") << topics;
        EXPECT_STREQ(target.c_str(), "shared text");
        auto msgs = log.messages();
        // With the topic named, one assignment writes two lines, the target's first and the
        // source's second; without it, none.
        ASSERT_EQ(msgs.size(), *topics ? 2u : 0u) << log.text();
        if (*topics) {
            char want[64];
            snprintf(want, sizeof want, "%lx::operator=(shared text)",
                     (unsigned long)(uintptr_t)&target);
            EXPECT_EQ(msgs[0], want);
            snprintf(want, sizeof want, "duplicated String %lx", (unsigned long)(uintptr_t)&source);
            EXPECT_EQ(msgs[1], want);
        }
    }
}

// Threads that share a String nobody changes (a connection's names, which
// the status page and the connection's burn job both read) may all ask for
// its text at once: no one frees the text another is reading.
TEST(String, ThreadsSharingAnUnchangedStringAllReadItsText) {
    String shared("alice@192.0.2.7");
    std::atomic<int> wrong{0};
    auto reader = [&] {
        // Three threads with 20000 rounds make overlapping calls likely. A mismatch is only
        // counted here and checked after the joins.
        for (int i = 0; i < 20000; i++) {
            const char *text = shared.c_str();
            if (strcmp(text, "alice@192.0.2.7") != 0) wrong++;
        }
    };
    std::thread a(reader), b(reader), c(reader);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(wrong.load(), 0);
    // A change is seen by the next call; the text before it stayed valid
    // until then.
    const char *before = shared.c_str();
    EXPECT_EQ(shared.c_str(), before);
    // The order matters: the old pointer may be read after this append, but no longer once c_str
    // has been called again.
    shared + "x";
    EXPECT_STREQ(before, "alice@192.0.2.7");
    EXPECT_STREQ(shared.c_str(), "alice@192.0.2.7x");
}

TEST(String, BoundsErrors) {
    String s("abcde");
    // Index 5 equals the length and is the first one out of range; 0 to 4 are valid.
    EXPECT_EQ(thrownMessage([&] { s.charAt(5); }), "StringBuffer::charAt: index = 5, len = 5");
    EXPECT_EQ(thrownMessage([&] { s.charAt(-1); }), "StringBuffer::charAt: index = -1, len = 5");
    // The delete matters only if nothing is thrown: substring returns an object the caller owns.
    EXPECT_EQ(thrownMessage([&] { delete s.substring(2, 1); }),
              "StringBuffer::substring: beginIndex = 2, endIndex = 1, len = 5");
    EXPECT_EQ(thrownMessage([&] { s.getBuffer().setCharAt(9, 'x'); }),
              "StringBuffer::setCharAt: index = 9, len = 5");
    // A beginIndex equal to the length is allowed and gives an empty text. The end index is
    // exclusive, so 1 and 3 below select the characters at 1 and 2, "bc".
    std::unique_ptr<String> tail(s.substring(5, 5));
    EXPECT_EQ(tail->length(), 0);
    std::unique_ptr<String> mid(s.substring(1, 3));
    EXPECT_STREQ(mid->c_str(), "bc");
    std::unique_ptr<String> rest(s.substring(3));
    EXPECT_STREQ(rest->c_str(), "de");
}

TEST(String, Searches) {
    String s("abcabc");
    String none("");
    EXPECT_TRUE(s.startsWith(""));
    EXPECT_TRUE(none.startsWith(""));
    EXPECT_TRUE(s.startsWith("abc"));
    EXPECT_FALSE(s.startsWith("abcabcd"));
    EXPECT_TRUE(s.endsWith("bc"));
    // The suffix is one character longer than s, so a comparison starting at length minus suffix
    // length would begin at -1.
    EXPECT_FALSE(s.endsWith("xabcabc"));
    EXPECT_EQ(s.indexOf("bc"), 1);
    // The search starts at index 2, which passes over the match at 1 and finds the one at 4.
    EXPECT_EQ(s.indexOf("bc", 2), 4);
    EXPECT_EQ(s.indexOf("cd"), -1);
    EXPECT_EQ(s.indexOf("c", 6), -1);
    EXPECT_EQ(s.indexOf(""), 0);
    EXPECT_EQ(none.indexOf("a"), -1);
    // An empty search text is found at 0 in a non-empty String but not in an empty one, although
    // startsWith("") holds for both.
    EXPECT_EQ(none.indexOf(""), -1);
    EXPECT_EQ(s.lastIndexOf("abc"), 3);
    EXPECT_EQ(s.lastIndexOf("x"), -1);
    EXPECT_TRUE(s.equals("abcabc"));
    EXPECT_FALSE(s.equals("abcab"));
    EXPECT_FALSE(s.equals("abcabcx"));
    EXPECT_TRUE(s.equalsIgnoreCase("ABCabc"));
    EXPECT_FALSE(s.equalsIgnoreCase("ABCab"));
    EXPECT_TRUE(s.equals(String("abcabc")));
    EXPECT_LT(String("alpha").compareToIgnoreCase("BETA"), 0);
    EXPECT_EQ(String("Port").compareToIgnoreCase("pORT"), 0);
}

TEST(StringBuffer, GrowsBySixteen) {
    String s("");
    EXPECT_EQ(s.getBuffer().capacity(), 0);
    for (int i = 0; i < 16; i++) s + 'x';
    EXPECT_EQ(s.getBuffer().capacity(), 16);
    // The 17th character is the first that does not fit, so the capacity goes from 16 to 32.
    s + 'y';
    EXPECT_EQ(s.getBuffer().capacity(), 32);
    EXPECT_EQ(s.length(), 17);
}

TEST(StringBuffer, HighBytesAreSignExtendedCells) {
    StringBuffer b("ab");
    b.insert(1, (char)0xE4);
    // 0xE4 is 228, and as a signed char 228 - 256 = -28. Converting back gives the same single
    // byte, so the text stays three bytes long.
    EXPECT_EQ(b.charAt(1), -28);
    String s(b);
    EXPECT_EQ((unsigned char)s.c_str()[1], 0xE4);
    EXPECT_EQ(strlen(s.c_str()), 3u);
}

TEST(StringBuffer, InsertAndRemove) {
    StringBuffer b("hello");
    b.insert(0, "say ");
    b.insert(b.length(), -12);
    String s(b);
    EXPECT_STREQ(s.c_str(), "say hello-12");
    // remove takes a begin and an exclusive end: 3 to 9 drops the space and "hello". An end past
    // the length, as with 100 below, is cut to the length.
    b.remove(3, 9);
    EXPECT_STREQ(String(b).c_str(), "say-12");
    b.remove(3, 100);
    EXPECT_STREQ(String(b).c_str(), "say");
    StringBuffer other("0123456789");
    // Here the last two numbers are an offset and a count, not a range: from offset 2, three
    // characters, "234".
    b.insert(1, other, 2, 3);
    EXPECT_STREQ(String(b).c_str(), "s234ay");
    // Source and target are the same buffer, so the "s2" to insert must survive the shifting of
    // the cells.
    b.insert(0, b, 0, 2);
    EXPECT_STREQ(String(b).c_str(), "s2s234ay");
}

TEST(String, FreeLeavesOrdinaryStringsAndWarns) {
    CapturedLog log;
    String s("keep me");
    String::free(&s);
    EXPECT_STREQ(s.c_str(), "keep me");
    String::free(nullptr);
    auto msgs = log.messages();
    // One line for two calls: freeing null is silent.
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], "String::free: non-tmp string: <keep me>");
}

TEST(String, DoubleDestroyIsReportedOnce) {
    CapturedLog log;
    // The storage belongs to the test, so the bytes are still there for the second destroy() and
    // no destructor runs by itself at the end.
    alignas(String) unsigned char storage[sizeof(String)];
    String *s = new (storage) String("twice");
    int before = StringBuffer::aliveCount();
    s->destroy();
    EXPECT_EQ(StringBuffer::aliveCount(), before - 1);
    s->destroy();
    EXPECT_EQ(StringBuffer::aliveCount(), before - 1);
    auto msgs = log.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], "tried to free invalid String");
}

TEST(StringBuffer, LiveBufferWarningEveryTenAboveThreshold) {
    CapturedLog log;
    // Other tests leave the baseline somewhere below the threshold; fill up
    // to exactly 100 alive buffers and watch the 101st and the 111th.
    std::vector<std::unique_ptr<StringBuffer>> held;
    while (StringBuffer::aliveCount() < 100) held.emplace_back(new StringBuffer(0));
    EXPECT_TRUE(log.messages().empty());
    held.emplace_back(new StringBuffer(0));
    auto msgs = log.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].rfind("StringBuffer: no = ", 0), 0u);
    EXPECT_NE(msgs[0].find(" existing = 101"), std::string::npos);
    while (StringBuffer::aliveCount() < 110) held.emplace_back(new StringBuffer(0));
    // Buffers 102 to 110 add no line; the next warning is due at 101 + 10 = 111.
    EXPECT_EQ(log.messages().size(), 1u);
    held.emplace_back(new StringBuffer(0));
    msgs = log.messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_NE(msgs[1].find(" existing = 111"), std::string::npos);
}

TEST(Object, ClassNamesAndTexts) {
    Integer i(-7);
    Boolean b(true);
    String s("t");
    EXPECT_TRUE(i.isInstanceOf("Integer"));
    // The name of the base class matches too, and the comparison is case-sensitive.
    EXPECT_TRUE(i.isInstanceOf("Object"));
    EXPECT_FALSE(i.isInstanceOf("integer"));
    EXPECT_FALSE(b.isInstanceOf("Integer"));
    EXPECT_TRUE(s.isInstanceOf("String"));
    std::unique_ptr<String> it(i.toString()), bt(b.toString()), st(s.toString());
    EXPECT_STREQ(it->c_str(), "-7");
    EXPECT_STREQ(bt->c_str(), "true");
    EXPECT_STREQ(st->c_str(), "t");
    EXPECT_FALSE(st->temporary());
}

TEST(Exception, MessageAndHint) {
    std::string longText(5000, 'x');
    std::unique_ptr<Exception> e(new Exception("%s", longText.c_str()));
    // The 5000 characters are cut to 4095 without an error.
    EXPECT_EQ(e->message.length(), 4095);
    EXPECT_EQ(e->hint.length(), 0);
    std::unique_ptr<Exception> f(new Exception(String::empty + "port " + 5));
    EXPECT_STREQ(f->message.c_str(), "port 5");
    // setHint returns the exception it was called on, so the call can stand inside a larger
    // expression.
    EXPECT_EQ(f->setHint("see <b>%s</b>", "here"), f.get());
    EXPECT_STREQ(f->hint.c_str(), "see <b>here</b>");
}

}  // namespace
