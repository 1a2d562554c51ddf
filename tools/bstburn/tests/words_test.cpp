// The client's protocol words, station addresses (and the choice among a
// list of them) and the walk over the paths it is given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/tests/temp_dir.h"
#include "choice.h"
#include "tree.h"
#include "words.h"

namespace {

using namespace bstburn;
namespace fs = std::filesystem;

// Each row is checked both ways, so encoding has to be reversible as well as right. Spaces,
// control characters, DEL and the percent sign itself become %XX with upper-case digits, while a
// slash stays.
TEST(Words, EscapesWhatWouldSplitOrEndACommandLine) {
    struct Case {
        std::string name, word;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"a b", "a%20b"},
        {"100%", "100%25"},
        {"tab\there", "tab%09here"},
        {"line\nend\r", "line%0Aend%0D"},
        {std::string("nul\0x", 5), "nul%00x"},
        {"del\x7f", "del%7F"},
        // Bytes above 127 travel as they are, so that the name arrives
        // byte for byte whatever character set the station converts to.
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9%20\xe2\x82\xac"},
        {"dir/sub dir/f", "dir/sub%20dir/f"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(encodeWord(c.name), c.word) << c.name;
        EXPECT_EQ(decodeWord(c.word), c.name) << c.word;
    }
    // What the station writes in its listings.
    EXPECT_EQ(decodeWord("%u20AC%20x"), "\xe2\x82\xac x");
    // Malformed escapes are not an error: "%zz" has no hex digits and the last "%" nothing after
    // it, so both stay as they are.
    EXPECT_EQ(decodeWord("%zz%"), "%zz%");
}

// Covers a wrong letter, a missing one and two swapped neighbours. A word close to no command
// gives the empty string instead of a poor guess.
TEST(Words, NearestCommandToAMistypedOne) {
    std::vector<std::string> commands = {"burn",  "audio",    "image",  "copy",
                                         "blank", "sessions", "status", "account"};
    struct Case {
        const char *typed, *meant;
    } cases[] = {
        {"burm", "burn"},      {"stauts", "status"}, {"sesions", "sessions"},
        {"acount", "account"}, {"blnak", "blank"},   {"xyzzy", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(nearestWord(c.typed, commands), c.meant) << c.typed;
}

// A missing host means localhost and a missing port the scheme's default. Brackets separate an
// IPv6 address from its port; without them, several colons make the whole text the host. A colon
// with no number after it, and ports outside 1 to 65535, are refused.
TEST(Words, ReadsStationAddresses) {
    struct Case {
        std::string text;
        bool valid;
        std::string host;
        int port;
        bool tls = false;
    } cases[] = {
        {"burner", true, "burner", 12411},
        {"burner:2000", true, "burner", 2000},
        {":2000", true, "localhost", 2000},
        {"", true, "localhost", 12411},
        {"[::1]:99", true, "::1", 99},
        {"[fe80::1]", true, "fe80::1", 12411},
        {"fe80::1", true, "fe80::1", 12411},
        {"burner:", false, "", 0},
        {"burner:x1", false, "", 0},
        {"burner:70000", false, "", 0},
        {"burner:0", false, "", 0},
        {"[::1", false, "", 0},
        {"[::1]x", false, "", 0},
        // The encrypted port: its own default, and the plain scheme too.
        {"bsts://burner", true, "burner", 12443, true},
        {"bsts://burner:2443/", true, "burner", 2443, true},
        {"bsts://[::1]", true, "::1", 12443, true},
        {"bstp://burner", true, "burner", 12411},
        {"bsts://burner/status.html", false, "", 0},
    };
    for (const Case &c : cases) {
        std::optional<Address> a = parseAddress(c.text);
        // The assertion has to come before the address is used. In refused rows the host and port
        // are only fillers, and the loop moves on before comparing them.
        ASSERT_EQ(a.has_value(), c.valid) << c.text;
        if (!a) continue;
        EXPECT_EQ(a->host, c.host) << c.text;
        EXPECT_EQ(a->port, c.port) << c.text;
        EXPECT_EQ(a->tls, c.tls) << c.text;
    }
    // --tls without a port: the encrypted port's default.
    EXPECT_EQ(parseAddress("burner", true)->port, 12443);
    // A port given in the text wins over the TLS default.
    EXPECT_EQ(parseAddress("burner:2000", true)->port, 2000);
}

// One bad item refuses the whole list, and an empty item counts as bad, even when it is last or
// only a space. Spaces around an item are dropped: " c " becomes c:12411.
TEST(Stations, ReadsAListOfStations) {
    struct Case {
        const char *text;
        std::vector<std::string> stations;  // empty: refused
    } cases[] = {
        {"a", {"a:12411"}}, {"a:1,b:2, c ,[::1]:3", {"a:1", "b:2", "c:12411", "[::1]:3"}},
        {"a,,b", {}},       {"a,", {}},
        {",a", {}},         {"a,b:port", {}},
        {"a, ", {}},
    };
    for (const Case &c : cases) {
        std::optional<std::vector<Address>> list = parseAddressList(c.text);
        ASSERT_EQ(list.has_value(), !c.stations.empty()) << c.text;
        if (!list) continue;
        std::vector<std::string> got;
        // addressText writes the port even where the input left it out, and puts the brackets back
        // around an IPv6 host, so the rows show the parsed result in full.
        for (const Address &a : *list) got.push_back(addressText(a));
        EXPECT_EQ(got, c.stations) << c.text;
    }
}

// A free writer wins even with the longer queue: 3 waiting beats 0 in the first row. Without one,
// the fewest waiting wins and the earlier station takes a tie, so queues of 2, 1 and 1 give index
// 1. When no station is usable the answer is -1.
TEST(Stations, PicksAFreeWriterElseTheShortestQueueAndPassesOverBrokenStations) {
    // Builds the status document a station would serve, with one writer for each state given.
    // Unhealthy documents carry an error text, which the last check looks for.
    auto doc = [](std::vector<const char *> states, int waiting, bool healthy = true) {
        nlohmann::json writers = nlohmann::json::array();
        for (const char *s : states) writers.push_back({{"state", s}});
        nlohmann::json d = {{"writers", writers},
                            {"queues", {{"writers", waiting + 1}, {"writersWaiting", waiting}}}};
        d["health"] = healthy ? nlohmann::json{{"ok", true}}
                              : nlohmann::json{{"ok", false}, {"error", "Cannot run ogg123"}};
        return d.dump();
    };
    struct Case {
        const char *what;
        std::vector<std::string> bodies;
        int chosen;
    } cases[] = {
        {"the first free writer", {doc({"writing"}, 0), doc({"writing", "free"}, 3)}, 1},
        {"the shortest queue", {doc({"writing"}, 2), doc({"reserved"}, 1), doc({"writing"}, 1)}, 1},
        {"a broken configuration refuses every client",
         {doc({"free"}, 0, false), doc({"writing"}, 4)},
         1},
        {"not JSON", {"<html>", doc({"writing"}, 4)}, 1},
        {"no writer", {doc({}, 0), doc({"writing"}, 4)}, 1},
        {"a document of another shape", {"{\"writers\":3}", "[1]"}, -1},
        {"nothing usable", {"", "null"}, -1},
    };
    for (const Case &c : cases) {
        std::vector<StationState> states;
        // The state is read from the given text, so no station has to run; the names s0, s1 and so
        // on only tell the entries apart.
        for (size_t i = 0; i < c.bodies.size(); i++)
            states.push_back(readStationState({"s" + std::to_string(i), 1}, c.bodies[i]));
        EXPECT_EQ(chooseStation(states), c.chosen) << c.what;
    }
    // The station's own error has to reach problem, so that the reason for passing it over is not
    // lost.
    EXPECT_NE(readStationState({"s", 1}, doc({"free"}, 0, false)).problem.find("Cannot run ogg123"),
              std::string::npos);
}

// Gives each test a fresh root, removed afterwards even when an assertion fails.
class TreeWalk : public ::testing::Test {
  protected:
    void SetUp() override { root = testutil::makeTempDir("bstburn-tree-"); }
    void TearDown() override { testutil::removeTree(root); }
    // Makes the missing parent directories first, since an ofstream does not create them.
    void file(const std::string &path, const std::string &data) {
        fs::create_directories(fs::path(root + "/" + path).parent_path());
        std::ofstream(root + "/" + path) << data;
    }
    // Keeps the walk's order and marks directories, so comparing the lists checks order and kind
    // along with the names.
    static std::vector<std::string> names(const Tree &t) {
        std::vector<std::string> out;
        for (const Entry &e : t.entries) out.push_back((e.directory ? "d " : "f ") + e.name);
        return out;
    }
    std::string root;
    // walkTree reports here what it leaves out. Tests that walk more than once clear it before
    // counting.
    std::vector<std::string> notices;
};

TEST_F(TreeWalk, ADirectoryGivesItsContentsAndAFileItself) {
    file("src/b/two", "22");
    file("src/a", "1");
    file("src/b/c/three", "333");
    file("single", "4444");
    // Set explicitly, so the umask of whoever runs the test does not decide the mode checked
    // below.
    chmod((root + "/src/a").c_str(), 0640);
    Tree t = walkTree({root + "/src", root + "/single"}, true, notices);
    // Directories after their contents.
    EXPECT_EQ(names(t), (std::vector<std::string>{"f a", "f b/c/three", "d b/c", "f b/two", "d b",
                                                  "f single"}));
    // 1 + 3 + 2 + 4 bytes, for a, three, two and single; directories add nothing.
    EXPECT_EQ(t.bytes, 10);
    EXPECT_EQ(t.files, 4);
    EXPECT_EQ(t.entries[0].mode, 0640u);
    EXPECT_TRUE(notices.empty());
}

TEST_F(TreeWalk, FollowsLinksUnlessToldNotTo) {
    file("src/real/data", "12345");
    fs::create_symlink("real/data", root + "/src/file link");
    fs::create_directory_symlink("real", root + "/src/dir link");
    // Relative to src/real this points to src, so following it would go round without end.
    fs::create_directory_symlink("..", root + "/src/real/loop");
    fs::create_symlink("src/real/data", root + "/named link");
    file("elsewhere/data", "x");
    Tree followed = walkTree({root + "/src"}, true, notices);
    EXPECT_EQ(names(followed), (std::vector<std::string>{"f dir link/data", "d dir link",
                                                         "f file link", "f real/data", "d real"}));
    // Entry 2 is "file link". Its size is that of the 5 bytes it points to, not of the link's own
    // text.
    EXPECT_EQ(followed.entries[2].size, 5);
    ASSERT_EQ(notices.size(), 2u) << "the loop is met below both links";
    EXPECT_NE(notices[0].find("a link back to a directory above it"), std::string::npos);

    notices.clear();
    Tree kept = walkTree({root + "/src", root + "/named link"}, false, notices);
    // A link named on the command line is what it points to.
    EXPECT_EQ(names(kept), (std::vector<std::string>{"f real/data", "d real", "f named link"}));
    // One notice for each link left out: file link, dir link and loop.
    EXPECT_EQ(notices.size(), 3u);
}

TEST_F(TreeWalk, RefusesWhatItCannotSendAsAsked) {
    file("one/same", "1");
    file("two/same", "2");
    // Both directories give their contents without their own name, so two different files would
    // arrive as "same".
    EXPECT_THROW(walkTree({root + "/one", root + "/two"}, true, notices), std::runtime_error);
    EXPECT_THROW(walkTree({root + "/missing"}, true, notices), std::runtime_error);
    // Added only now, so that the refusal above can come only from the clash of names.
    fs::create_symlink("nowhere", root + "/one/broken");
    EXPECT_THROW(walkTree({root + "/one"}, true, notices), std::runtime_error);
    mkfifo((root + "/two/pipe").c_str(), 0600);
    // The walks that threw were given the same vector; the count below is to be of the next walk
    // alone.
    notices.clear();
    Tree t = walkTree({root + "/two"}, true, notices);
    EXPECT_EQ(names(t), (std::vector<std::string>{"f same"}));
    // A pipe is left out with a notice and the rest is still sent, unlike the cases above, which
    // stop the whole walk.
    EXPECT_EQ(notices.size(), 1u);
}

}  // namespace
