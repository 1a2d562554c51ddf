// Arbitrary bytes as configuration files: the loader must survive them, free
// everything, and point at the first line that is wrong.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "config/config.h"
#include "config_fixture.h"

namespace {

// The loader reads pieces of at most 1023 bytes; each piece is a line.
constexpr size_t kPiece = 1023;

// One generated file together with what a load of it must give. The initial values are the
// loader's own defaults, so a file that sets none of the three settings is checked against them;
// firstBadLine stays 0 when no line is to be refused.
struct Expected {
    std::string content;
    int firstBadLine = 0;
    int maxSpeed = 8;
    bool verify = true;
    std::string organization = "unknown";
};

class Generator {
  public:
    explicit Generator(uint32_t seed) : rng(seed) {}

    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

    // Random bytes without newlines (so they stay on one line).
    std::string bytes(int length) {
        std::string s;
        for (int i = 0; i < length; i++) {
            char c = (char)number(0, 255);
            s += c == '\n' ? '\0' : c;
        }
        return s;
    }
    // Gives a value that survives the loader's trimming: it begins with a letter, and trailing
    // blanks are cut off, so it can be shorter than length but not empty. Index sizeof letters - 2
    // is 45, the last of the 46 characters, which keeps the terminating NUL out.
    std::string words(int length) {
        static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789";
        std::string s(1, letters[number(0, 25)]);
        while ((int)s.size() < length) {
            s += number(0, 5) == 0 ? ' ' : letters[number(0, (int)sizeof letters - 2)];
        }
        while (s.back() == ' ') s.pop_back();
        return s;
    }

    // Predicts while it writes: lines are counted in pieces as the loader counts them, the first
    // bad piece is remembered, and good values overwrite earlier ones, also after a bad line.
    Expected file() {
        Expected e;
        int lines = number(0, 40);
        int lineNo = 0;  // pieces read so far
        bool finalNewline = number(0, 3) != 0;
        for (int i = 0; i < lines; i++) {
            std::string line;
            int badPiece = 0;  // 1-based piece of this line that is bad, 0 none
            int speed = -1;
            int verify = -1;
            std::string organization;
            switch (number(0, 9)) {
                case 0:
                    speed = number(0, 64);
                    line = "maxSpeed = " + std::to_string(speed);
                    break;
                case 1:
                    verify = number(0, 1);
                    line = std::string("\tverify\t") + (verify ? "ON" : "off") + "  ";
                    break;
                case 2:
                    // At most 901 bytes and a newline stay below 1023, so the random tail cannot
                    // spill into a second piece and be read as a setting.
                    line = "#" + bytes(number(0, 900));
                    break;
                case 3:
                    line = std::string(number(0, 5), number(0, 1) ? ' ' : '\t');
                    break;
                case 4:
                    line = std::string(1, '\0') + bytes(number(0, 900));
                    break;
                case 5:
                    speed = number(0, 64);
                    // The NUL ends the value for the loader, so the random bytes after it must not
                    // make the number invalid.
                    line = "maxSpeed " + std::to_string(speed) + std::string(1, '\0') +
                           bytes(number(0, 500));
                    break;
                case 6:
                    organization = words(number(1, 200));
                    line = "organization = " + organization + "  ";
                    break;
                case 7: {
                    // Starts with a byte no key starts with.
                    static const char starts[] = "\x01\x02\x7f%!\x80\xff";
                    // Up to 6001 bytes and a newline give up to six pieces. The first is the one
                    // sure to be bad, which is enough because later errors do not move
                    // firstBadLine.
                    line = std::string(1, starts[number(0, 6)]) + bytes(number(0, 6000));
                    badPiece = 1;
                    break;
                }
                case 8:
                    // Too long for one piece: the rest of it is a line of its own.
                    organization = std::string(kPiece - 15, 'x');
                    // The name, the blanks and the '=' take 15 bytes, so the first piece holds
                    // 1008 x's and is a valid setting. The line has at least 1115 bytes, so there
                    // is a second piece; it starts with x's and is refused as an unknown name.
                    line = "organization = " + std::string(number(1100, 9000), 'x');
                    badPiece = 2;
                    break;
                case 9: {
                    static const char *bad[] = {"verify maybe", "maxSpeed 1x",  "portNo x",
                                                "portNo 1 2",   "CDwriter 0,6", "speed 4",
                                                "user nobody2", "gracetime x"};
                    line = bad[number(0, 7)];
                    badPiece = 1;
                    break;
                }
            }
            bool last = i == lines - 1;
            bool newline = !last || finalNewline;
            size_t bytesRead = line.size() + (newline ? 1 : 0);
            // Rounds up, newline included: 1022 characters and a newline are one piece, 1023 and a
            // newline are two, the second being the newline alone. An empty last line without a
            // newline reads nothing and counts as 0.
            int pieces = (int)((bytesRead + kPiece - 1) / kPiece);
            if (badPiece && e.firstBadLine == 0) e.firstBadLine = lineNo + badPiece;
            if (speed >= 0) e.maxSpeed = speed;
            if (verify >= 0) e.verify = verify == 1;
            if (!organization.empty()) e.organization = organization;
            lineNo += pieces;
            e.content += line;
            if (newline) e.content += '\n';
        }
        return e;
    }

  private:
    std::mt19937 rng;
};

class ConfigFuzzTest : public ConfigFixture {};

TEST_F(ConfigFuzzTest, GeneratedFilesReportTheFirstBadLine) {
    Generator gen(20240611);
    for (int round = 0; round < 300; round++) {
        Expected e = gen.file();
        SCOPED_TRACE("round " + std::to_string(round));
        auto c = load(e.content, "fuzz");
        std::string error = pending(*c);
        if (e.firstBadLine == 0) {
            EXPECT_EQ(error, "");
        } else {
            // The pair and the message can hold random bytes, so just the part up to the opening
            // quote is compared.
            std::string head =
                "error in " + path("fuzz") + ": line " + std::to_string(e.firstBadLine) + ": \"";
            EXPECT_EQ(error.substr(0, head.size()), head);
        }
        EXPECT_EQ(c->settings().maxSpeed, e.maxSpeed);
        EXPECT_EQ(c->settings().verify, e.verify);
        std::string organization = c->settings().organization;
        EXPECT_TRUE(organization == e.organization)
            << organization.substr(0, 40) << "... (" << organization.size() << " bytes)";
        if (HasFailure()) break;
    }
}

TEST_F(ConfigFuzzTest, RawBytesNeverCrash) {
    Generator gen(77);
    for (int round = 0; round < 150; round++) {
        std::string content;
        int size = gen.number(1, 12000);
        for (int i = 0; i < size; i++) {
            // Plenty of line ends, blanks and '=' so that short lines and
            // splits of every kind occur.
            int pick = gen.number(0, 15);
            content += pick == 0   ? '\n'
                       : pick == 1 ? ' '
                       : pick == 2 ? '='
                                   : (char)gen.number(0, 255);
        }
        auto c = load(content, "raw");
        std::string error = pending(*c);
        if (!error.empty()) {
            std::string head = "error in " + path("raw") + ": line ";
            // Ends the test on a mismatch, since std::stoi below would throw on text without a
            // number there.
            ASSERT_EQ(error.substr(0, head.size()), head) << "round " << round;
            int line = std::stoi(error.substr(head.size()));
            EXPECT_GE(line, 1);
            // A piece takes at least one byte, so the line number cannot exceed the file size.
            EXPECT_LE(line, size);
        }
    }
}

}  // namespace
