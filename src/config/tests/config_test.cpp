// Tests of reading the configuration: defaults, lines and their errors, the pending error.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/tests/test_util.h"
#include "config/config.h"
#include "config_fixture.h"

namespace {

using testutil::thrownMessage;

class ConfigTest : public ConfigFixture {};

TEST_F(ConfigTest, DefaultsWithoutSettings) {
    // The file has to exist, even with nothing but a comment: a missing one would be created with
    // settings of its own, and the line numbers checked below would no longer be -1.
    auto c = load("# nothing set\n");
    EXPECT_EQ(pending(*c), "");
    EXPECT_TRUE(c->settings().anonymousUse);
    EXPECT_FALSE(c->settings().burnProof);
    EXPECT_STREQ(c->settings().cdrdaoArgs, "--source-driver generic-mmc-raw --driver generic-mmc");
    EXPECT_STREQ(c->settings().cdrecordArgs, "");
    EXPECT_TRUE(c->settings().copySupport);
    EXPECT_STREQ(c->settings().debug, "");
    EXPECT_STREQ(c->settings().defaultFilesDir, "/etc/BSTserver/default_files");
    EXPECT_EQ(c->settings().defaultSpeed, 4);
    EXPECT_TRUE(c->settings().ejectOnDone);
    EXPECT_TRUE(c->settings().ejectOnReservation);
    // A null pointer stands for "none" here, unlike the empty strings of the argument settings.
    // The word none in the file leads back to the same null.
    EXPECT_EQ(c->settings().eMailOnError, nullptr);
    EXPECT_TRUE(c->settings().exportArchive);
    EXPECT_STREQ(c->settings().group, "cdwriter");
    // The number comes from the fixture's group file, where cdwriter has 456; the uid 123 below
    // comes from its passwd file in the same way.
    EXPECT_EQ(c->settings().gid, 456);
    EXPECT_STREQ(c->settings().homeDir, "/home/BSTserver");
    EXPECT_TRUE(c->settings().imageOnTheFly);
    EXPECT_TRUE(c->settings().laser);
    EXPECT_STREQ(c->settings().logDir, "/var/log/BSTserver");
    EXPECT_EQ(c->settings().logLevel, 1);
    EXPECT_EQ(c->settings().logoURL, nullptr);
    EXPECT_EQ(c->settings().maxCopies, 10);
    EXPECT_EQ(c->settings().maxMBytesInSpoolDir, 1600);
    EXPECT_EQ(c->settings().maxMBytesPerSession, 800);
    EXPECT_EQ(c->settings().maxOpenConnections, 10);
    EXPECT_EQ(c->settings().maxConnectionsPerPeer, 0);
    EXPECT_EQ(c->settings().idleTimeout, 3600);
    EXPECT_EQ(c->settings().firstCommandTimeout, 120);
    // 0 is also what the word auto gives for this setting, so a file can return to the default
    // explicitly.
    EXPECT_EQ(c->settings().maxOpenSessions, 0);
    EXPECT_EQ(c->settings().maxSpeed, 8);
    EXPECT_STREQ(c->settings().mkisofsArgs, "");
    EXPECT_TRUE(c->settings().MP3decoding);
    EXPECT_STREQ(c->settings().organization, "unknown");
    EXPECT_FALSE(c->settings().removeSessions);
    EXPECT_EQ(c->settings().reservedMBytes, 10);
    EXPECT_TRUE(c->settings().showUsers);
    EXPECT_STREQ(c->settings().spoolDir, "/var/spool/BSTserver");
    EXPECT_EQ(c->settings().statusPortNo, 0);
    EXPECT_STREQ(c->settings().user, "cdwriter");
    EXPECT_EQ(c->settings().uid, 123);
    EXPECT_TRUE(c->settings().verify);
    EXPECT_EQ(c->settings().waitForCD, 10);
    EXPECT_EQ(c->settings().readers.count, 0);
    EXPECT_EQ(c->settings().writers.count, 0);
    EXPECT_EQ(std::string(orEmpty(c->settings().cdrecordVersion)), "cdrecord");
    EXPECT_EQ(std::string(orEmpty(c->settings().mkisofsVersion)), "mkisofs");

    // These are the named items, reached by find() and item() and typed by class, in contrast to
    // the plain fields of settings() above. The values are compared as text, whatever the class.
    struct Item {
        const char *name;
        const char *cls;
        const char *value;
    } items[] = {
        {"audioCDSupport", "Boolean", "true"},
        {"cdrdao", "Boolean", "false"},
        {"cdrdaoPath", "String", "cdrdao"},
        {"cdrecordPath", "String", "cdrecord"},
        {"DVDplusRW_formatPath", "String", "dvd+rw-format"},
        {"DVDSupport", "Boolean", "true"},
        {"exportDir", "String", "/etc/BSTserver/export"},
        {"gracetime", "Integer", "9"},
        {"growisofsPath", "String", "growisofs"},
        {"maxVerifySpeed", "Integer", "64"},
        {"discWaitPercent", "Integer", "100"},
        {"mkisofsPath", "String", "mkisofs"},
        {"mpg123Path", "String", "mpg123"},
        {"ogg123Path", "String", "ogg123"},
        {"overburnSupport", "Boolean", "false"},
        {"overburnSupportArgs", "String", "-dao -overburn"},
        {"portNo", "Integer", "12411"},
        {"listenAddress", "String", ""},
        {"tlsPort", "Integer", "0"},
        {"tlsCertificateFile", "String", ""},
        {"tlsKeyFile", "String", ""},
        {"tlsURL", "String", ""},
        {"setSchedulerPath", "String", "/usr/bin/setScheduler"},
        {"simulation", "Boolean", "false"},
        {"soxPath", "String", "sox"},
        {"useUTF8", "Boolean", "false"},
        {"verifyPath", "String", "/usr/bin/BSTverify"},
        {"emberdeskDir", "String", "emberdesk"},
    };
    // An exact count, so that an item added to Config without a row in this table fails the test.
    ASSERT_EQ(c->itemCount(), 28);
    for (const Item &want : items) {
        int i = c->find(want.name);
        ASSERT_GE(i, 0) << want.name;
        ConfigItem *it = c->item(i);
        // -1 marks an item that no line of the file has set; the check for a second setting and
        // the message "already set in line" rest on this number.
        EXPECT_EQ(it->lineNo, -1);
        for (Object *v : {it->defaultValue, it->configuredValue, it->activeValue}) {
            EXPECT_TRUE(v->isInstanceOf(want.cls)) << want.name;
            // toString() hands over a new String, which is freed at the end of this round.
            String *t = v->toString();
            EXPECT_EQ(std::string(t->c_str()), want.value) << want.name;
            delete t;
        }
        // Three separate objects: setting one must not change the default.
        EXPECT_NE(it->defaultValue, it->configuredValue);
        EXPECT_NE(it->configuredValue, it->activeValue);
    }
    // Strictly ascending without regard to case, which also rules out two names that differ just
    // in case.
    for (int i = 1; i < c->itemCount(); i++) {
        EXPECT_LT(strcasecmp(c->item(i - 1)->key(), c->item(i)->key()), 0);
    }
}

// One file per case: either it loads cleanly and check() holds, or its
// pending error names the given line, pair and message.
struct LineCase {
    // Both pair and message are compared exactly. The pair is the line after splitting, so "portNo
    // 2" is reported as "portNo=2" and a name without a value keeps its '=' with nothing behind
    // it. A null check means that the error text alone is tested.
    const char *content;
    int errorLine;  // 0: no error expected
    const char *pair;
    const char *message;
    std::function<void(Config &)> check;
};

TEST_F(ConfigTest, LinesAndTheirErrors) {
    // Makes a check for one integer item. It captures by value because the parameters are gone by
    // the time the check runs.
    auto active = [](const char *name, int v) {
        return [=](Config &c) { EXPECT_EQ(c.getActiveInt(name), v) << name; };
    };
    const LineCase cases[] = {
        {"portNo 4711\n", 0, "", "", active("portNo", 4711)},
        {"portNo=4711\n", 0, "", "", active("portNo", 4711)},
        {"   portNo   =   4711   \n", 0, "", "", active("portNo", 4711)},
        {"PORTNO 4711\n", 0, "", "", active("portNo", 4711)},
        {"portNo 1\n\n# comment\nportNo 2\n", 4, "portNo=2", "portNo already set in line 1",
         active("portNo", 1)},
        {"PortNo 1\nportno 2\n", 2, "portno=2", "portNo already set in line 1", nullptr},
        {"gracetime 3x\n", 1, "gracetime=3x", "invalid integer <3x>", active("gracetime", 9)},
        {"simulation maybe\n", 1, "simulation=maybe", "invalid boolean", nullptr},
        {"simulation on\ncdrecordPath /opt/cdrecord\n", 0, "", "",
         [](Config &c) {
             EXPECT_TRUE(c.getActiveBoolean("simulation"));
             EXPECT_EQ(std::string(c.getActiveValue("cdrecordPath").c_str()), "/opt/cdrecord");
             EXPECT_STREQ(c.getActiveText("cdrecordPath"), "/opt/cdrecord");
             EXPECT_EQ(std::string(c.getDefaultValue("cdrecordPath").c_str()), "cdrecord");
             EXPECT_EQ(c.item(c.find("cdrecordPath"))->lineNo, 2);
         }},
        {"maxSpeed 4\nmaxSpeed 12\n", 0, "", "",
         [](Config &c) { EXPECT_EQ(c.settings().maxSpeed, 12); }},
        {"maxOpenSessions 5\nmaxOpenSessions auto\n", 0, "", "",
         [](Config &c) { EXPECT_EQ(c.settings().maxOpenSessions, 0); }},
        {"maxOpenSessions 5\nmaxOpenSessions AUTO\n", 0, "", "",
         [](Config &c) { EXPECT_EQ(c.settings().maxOpenSessions, 0); }},
        {"maxOpenSessions 3\n", 0, "", "",
         [](Config &c) { EXPECT_EQ(c.settings().maxOpenSessions, 3); }},
        {"maxOpenSessions 3x\n", 1, "maxOpenSessions=3x", "invalid integer value", nullptr},
        {"maxConnectionsPerPeer 3\nidleTimeout 120\n", 0, "", "",
         [](Config &c) {
             // Both limits are plain counts; a unit as in "1h" or "2m" is refused by the rows
             // further down.
             EXPECT_EQ(c.settings().maxConnectionsPerPeer, 3);
             EXPECT_EQ(c.settings().idleTimeout, 120);
         }},
        {"maxConnectionsPerPeer 3\nmaxConnectionsPerPeer Auto\n", 0, "", "",
         [](Config &c) { EXPECT_EQ(c.settings().maxConnectionsPerPeer, 0); }},
        {"maxConnectionsPerPeer 3\nmaxConnectionsPerPeer none\nfirstCommandTimeout 5\n", 0, "", "",
         [](Config &c) {
             // The word none works like auto and turns the earlier 3 back into 0.
             EXPECT_EQ(c.settings().maxConnectionsPerPeer, 0);
             EXPECT_EQ(c.settings().firstCommandTimeout, 5);
         }},
        {"firstCommandTimeout 2m\n", 1, "firstCommandTimeout=2m", "invalid integer value", nullptr},
        {"idleTimeout 1h\n", 1, "idleTimeout=1h", "invalid integer value", nullptr},
        {"maxCopies +7\nmaxSpeed\n", 0, "", "",
         [](Config &c) {
             // These fields are read more leniently than the items: a plus sign is accepted, and a
             // name without a value gives 0. The items go through parseInteger, which refuses
             // "+5".
             EXPECT_EQ(c.settings().maxCopies, 7);
             EXPECT_EQ(c.settings().maxSpeed, 0);
         }},
        {"maxCopies 99999999999\n", 1, "maxCopies=99999999999", "invalid integer value", nullptr},
        {"reservedMBytes 5\n", 0, "", "",
         [](Config &c) { EXPECT_EQ(c.settings().reservedMBytes, 10); }},
        {"reservedMBytes 11\n", 0, "", "",
         [](Config &c) { EXPECT_EQ(c.settings().reservedMBytes, 11); }},
        // Sizes in megabytes take any count whose bytes fit in 64 bits.
        {"maxMBytesInSpoolDir 3000000\nmaxMBytesPerSession 99999999999\nreservedMBytes 4000000\n",
         0, "", "",
         [](Config &c) {
             EXPECT_EQ(c.settings().maxMBytesInSpoolDir, 3000000);
             // This count does not fit in 32 bits, so the size settings must be held in a wider
             // type. The limit in the next rows follows from the bytes: 8796093022207 is 2^43 - 1,
             // and times 2^20 it stays below 2^63, while one more megabyte reaches 2^63 and is
             // refused.
             EXPECT_EQ(c.settings().maxMBytesPerSession, 99999999999LL);
             EXPECT_EQ(c.settings().reservedMBytes, 4000000);
         }},
        {"maxMBytesInSpoolDir 8796093022207\n", 0, "", "",
         [](Config &c) { EXPECT_EQ(c.settings().maxMBytesInSpoolDir, 8796093022207LL); }},
        {"maxMBytesInSpoolDir 8796093022208\n", 1, "maxMBytesInSpoolDir=8796093022208",
         "out of range (0 to 8796093022207 MBytes)", nullptr},
        {"maxMBytesPerSession -1\n", 1, "maxMBytesPerSession=-1",
         "out of range (0 to 8796093022207 MBytes)", nullptr},
        {"maxMBytesInSpoolDir -3000000\n", 1, "maxMBytesInSpoolDir=-3000000",
         "out of range (0 to 8796093022207 MBytes)", nullptr},
        {"reservedMBytes 99999999999999999999\n", 1, "reservedMBytes=99999999999999999999",
         "out of range (0 to 8796093022207 MBytes)", nullptr},
        {"reservedMBytes -5\n", 0, "", "",
         [](Config &c) { EXPECT_EQ(c.settings().reservedMBytes, 10); }},
        {"maxMBytesInSpoolDir 12MB\n", 1, "maxMBytesInSpoolDir=12MB", "invalid integer value",
         nullptr},
        {"statusPortNo 8080\n", 0, "", "",
         [](Config &c) { EXPECT_EQ(c.settings().statusPortNo, 8080); }},
        {"statusPortNo 70000\n", 1, "statusPortNo=70000", "invalid integer value", nullptr},
        {"verify yes\n", 1, "verify=yes", "invalid boolean", nullptr},
        {"verify OFF\n", 0, "", "", [](Config &c) { EXPECT_FALSE(c.settings().verify); }},
        {"CDwriters 0,6,0;1,2,0\n", 0, "", "",
         [](Config &c) {
             // An assertion, since indexing the entries makes sense just when both exist; on
             // failure it leaves this check and the loop goes on with the next row.
             ASSERT_EQ(c.settings().writers.count, 2);
             EXPECT_STREQ(c.settings().writers[0].device, "0,6,0");
             EXPECT_STREQ(c.settings().writers[1].device, "1,2,0");
         }},
        {"CDwriters /dev/sr0; 0,6,0 ;/dev/sr1 \nCDROMs /dev/sr2\n", 0, "", "",
         [](Config &c) {
             // Blanks around the semicolons are dropped, device paths and number triples may be
             // mixed, and the order of the line is kept.
             ASSERT_EQ(c.settings().writers.count, 3);
             EXPECT_STREQ(c.settings().writers[0].device, "/dev/sr0");
             EXPECT_STREQ(c.settings().writers[1].device, "0,6,0");
             EXPECT_STREQ(c.settings().writers[2].device, "/dev/sr1");
             ASSERT_EQ(c.settings().readers.count, 1);
             EXPECT_STREQ(c.settings().readers[0].device, "/dev/sr2");
         }},
        {"CDwriters dev/sr0\n", 1, "CDwriters=dev/sr0", "invalid value", nullptr},
        {"CDwriters /\n", 1, "CDwriters=/", "invalid value", nullptr},
        {"CDwriters /dev/my drive\n", 1, "CDwriters=/dev/my drive", "invalid value", nullptr},
        {"CDROMs /dev/sr'0\n", 1, "CDROMs=/dev/sr'0", "invalid value", nullptr},
        {"CDwriter 0,6\n", 1, "CDwriter=0,6", "invalid value", nullptr},
        {"CDwriters 0,6,0;\n", 1, "CDwriters=0,6,0;", "invalid value", nullptr},
        {"CDwriters auto\nCDROMs AUTO\n", 0, "", "",
         [](Config &c) {
             // With auto, in either case, a list stays empty and the line is no error.
             EXPECT_EQ(c.settings().writers.count, 0);
             EXPECT_EQ(c.settings().readers.count, 0);
         }},
        {"CDROM 00, 1 ,+2\ncdrecordDevArg 1,1,1\nCDROMs 3,0,0\n", 0, "", "",
         [](Config &c) {
             // CDROM and CDROMs fill the same list, one after the other. The triple is rewritten
             // from its numbers, so "00, 1 ,+2" becomes "0,1,2", and cdrecordDevArg adds an entry
             // to the writers.
             ASSERT_EQ(c.settings().readers.count, 2);
             EXPECT_STREQ(c.settings().readers[0].device, "0,1,2");
             EXPECT_STREQ(c.settings().readers[1].device, "3,0,0");
             ASSERT_EQ(c.settings().writers.count, 1);
             EXPECT_STREQ(c.settings().writers[0].device, "1,1,1");
         }},
        {"CDROMs 0,0,0;0,0,1;0,0,2;0,0,3;0,0,4\nCDROMs 0,0,5;0,0,6;0,0,7;0,0,8;0,0,9\n"
         "CDROM 1,0,0\n",
         3, "CDROM=1,0,0", "invalid value",
         [](Config &c) { EXPECT_EQ(c.settings().readers.count, 10); }},
        {"speed 4\n", 1, "speed=4", "use defaultSpeed and maxSpeed", nullptr},
        {"imageFile /tmp/x\n", 1, "imageFile=/tmp/x", "now internal, remove line", nullptr},
        {"mkisofsMArg x\n", 1, "mkisofsMArg=x", "now internal, remove line", nullptr},
        {"maxStoreMBs 100\n", 1, "maxStoreMBs=100",
         ": use maxMBytesInSpoolDir (see BSTserver/config.eg)", nullptr},
        {"  # not a comment\n", 1, "#=not a comment", "unknown symbol", nullptr},
        {"= 5\n", 1, "=5", "unknown symbol", nullptr},
        {"noSuchKey\n", 1, "noSuchKey=", "unknown symbol", nullptr},
        {"logRequests on\n", 0, "", "", [](Config &c) { EXPECT_EQ(c.settings().logLevel, 3); }},
        {"logLevel 2\nlogVerbose true\nlogRequests on\n", 0, "", "",
         [](Config &c) { EXPECT_EQ(c.settings().logLevel, 4); }},
        {"logSubProcess on\nlogLevel 1\n", 0, "", "",
         [](Config &c) { EXPECT_EQ(c.settings().logLevel, 1); }},
        {"logLevel 6\nlogSubProcess 1\n", 0, "", "",
         [](Config &c) { EXPECT_EQ(c.settings().logLevel, 6); }},
        {"user tester\ngroup testers\n", 0, "", "",
         [](Config &c) {
             EXPECT_STREQ(c.settings().user, "tester");
             // The number is looked up along with the name: the fixture's passwd gives tester
             // 1000, and its group file gives testers 1000.
             EXPECT_EQ(c.settings().uid, 1000);
             EXPECT_STREQ(c.settings().group, "testers");
             EXPECT_EQ(c.settings().gid, 1000);
         }},
        {"user nobody2\n", 1, "user=nobody2", "unknown user: nobody2",
         [](Config &c) {
             // The lookup fails before anything is stored, so name and number still belong to the
             // same account.
             EXPECT_STREQ(c.settings().user, "cdwriter");
             EXPECT_EQ(c.settings().uid, 123);
         }},
        {"group nogroup2\n", 1, "group=nogroup2", "unknown group: nogroup2", nullptr},
        {"eMailOnError root@localhost\nlogoURL none\n", 0, "", "",
         [](Config &c) {
             EXPECT_STREQ(c.settings().eMailOnError, "root@localhost");
             // Shows that none gives a null pointer and not the text "none".
             EXPECT_EQ(c.settings().logoURL, nullptr);
         }},
        // The address is an argument of the mail program.
        {"eMailOnError -oProxy=x\n", 1, "eMailOnError=-oProxy=x", "invalid e-mail address",
         [](Config &c) { EXPECT_EQ(c.settings().eMailOnError, nullptr); }},
        {"eMailOnError a@b\neMailOnError a b@c\n", 2, "eMailOnError=a b@c",
         "invalid e-mail address",
         [](Config &c) { EXPECT_STREQ(c.settings().eMailOnError, "a@b"); }},
        {"eMailOnError a\x01b@c\n", 1, "eMailOnError=a\x01b@c", "invalid e-mail address", nullptr},
        {"eMailOnError a@b\neMailOnError NONE\n", 0, "", "",
         [](Config &c) { EXPECT_EQ(c.settings().eMailOnError, nullptr); }},
        {"organization   The  Lab \t\nmkisofsArgs -J -r\n", 0, "", "",
         [](Config &c) {
             // Trimming affects the two ends alone; the double blank inside the value stays.
             EXPECT_STREQ(c.settings().organization, "The  Lab");
             EXPECT_STREQ(c.settings().mkisofsArgs, "-J -r");
         }},
        {"homeDir /srv/bst\n", 0, "", "",
         [](Config &c) {
             EXPECT_STREQ(c.settings().homeDir, "/srv/bst");
             // The loader changes the environment of the whole process. The fixture puts HOME back
             // in TearDown and not between rows, so a row added after this one would run with
             // /srv/bst.
             EXPECT_STREQ(getenv("HOME"), "/srv/bst");
         }},
    };
    for (const LineCase &lc : cases) {
        SCOPED_TRACE(lc.content);
        // Each row gets a new Config, so neither values nor line numbers carry over from the row
        // before.
        auto c = load(lc.content);
        if (lc.errorLine == 0) {
            EXPECT_EQ(pending(*c), "");
        } else {
            EXPECT_EQ(pending(*c), errorText(lc.errorLine, lc.pair, lc.message));
        }
        // Runs for rows with an error too, which proves that a refused line left the old value in
        // place, as with gracetime staying 9 after "3x".
        if (lc.check) lc.check(*c);
    }
}

TEST_F(ConfigTest, FirstOfSeveralBadLinesIsReportedAndGoodLinesApply) {
    auto c = load(
        "maxSpeed 12\n"
        "speed 4\n"
        "verify off\n"
        "bogus 1\n"
        "portNo 4711\n"
        "maxCopies x\n"
        "organization Lab\n");
    EXPECT_EQ(pending(*c), errorText(2, "speed=4", "use defaultSpeed and maxSpeed"));
    EXPECT_EQ(c->settings().maxSpeed, 12);
    EXPECT_FALSE(c->settings().verify);
    EXPECT_EQ(c->getActiveInt("portNo"), 4711);
    EXPECT_EQ(c->settings().maxCopies, 10);
    EXPECT_STREQ(c->settings().organization, "Lab");
    auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), pending(*c)), 1);
    EXPECT_EQ(messages.size(), 1u);
    // Every refused line is kept for --check-config, and a load that finds
    // the file repaired forgets them.
    std::vector<std::string> all = {
        errorText(2, "speed=4", "use defaultSpeed and maxSpeed"),
        errorText(4, "bogus=1", "unknown symbol"),
        errorText(6, "maxCopies=x", "invalid integer value"),
    };
    EXPECT_EQ(c->refusedLines(), all);
    writeFile("config", "maxSpeed 12\n");
    // The second load reads a file without errors, so the list has to be emptied and not added to.
    c->reload();
    EXPECT_TRUE(c->refusedLines().empty());
}

TEST_F(ConfigTest, LoadThrowsACopyOfThePendingErrorAndKeepsIt) {
    auto c = load("speed 4\n");
    std::shared_ptr<Exception> first = c->pendingError();
    ASSERT_NE(first, nullptr);
    writeFile("config", "maxSpeed 2\nbogus\n");
    std::unique_ptr<Exception> caught;
    try {
        c->load();
    } catch (Exception *e) {
        // Exceptions are thrown as pointers here; the unique_ptr frees this one when the test
        // ends.
        caught.reset(e);
    }
    // The catcher owns what it caught, as with every error; without a reload
    // clearing it, the first error stays the one reported.
    ASSERT_NE(caught, nullptr);
    // Another object with the same text. If load() threw the pending object itself, the catcher
    // and the shared_ptr would both free it.
    EXPECT_NE(caught.get(), first.get());
    EXPECT_STREQ(caught->message.c_str(), first->message.c_str());
    EXPECT_EQ(c->pendingError(), first);
    // The good line of the new file was applied although load() ended by throwing.
    EXPECT_EQ(c->settings().maxSpeed, 2);
}

// A reader of the error (a status page) keeps it whole while a reload
// replaces it: the old error is freed only when its last reader lets go.
TEST_F(ConfigTest, ReloadLeavesAHeldErrorWhole) {
    auto c = load("speed 4\n");
    std::shared_ptr<Exception> held = c->pendingError();
    ASSERT_NE(held, nullptr);
    // A copy made before the reload, so the comparison at the end does not depend on the memory of
    // the error it is meant to check.
    std::string text = held->message.c_str();
    writeFile("config", "bogus 1\n");
    c->reload();
    ASSERT_NE(c->pendingError(), nullptr);
    // The reload must put a new object in place and not overwrite the one a reader may hold.
    EXPECT_NE(c->pendingError(), held);
    EXPECT_EQ(held->message.c_str(), text);
}

// The status pages and the greeting read the error while the web side
// reloads a broken configuration: a reload that ends with an error again
// never shows the station healthy meanwhile.
TEST_F(ConfigTest, AnErrorStaysVisibleWhileAReloadThatKeepsItRuns) {
    auto c = load("bogus 1\n");
    ASSERT_NE(c->pendingError(), nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> gone{0}, looks{0};
    // Looks without pause while the main thread reloads. It counts instead of asserting, so the
    // result is judged once, after the thread has ended. What it captures by reference lives until
    // after the join.
    std::thread reader([&] {
        while (!done) {
            if (c->pendingError() == nullptr) gone++;
            looks++;
        }
    });
    // The file is left as it is, so every one of these reloads ends with the same error, and a
    // null seen in between can come just from a reload clearing the old error before the new one
    // is there.
    for (int i = 0; i < 200; i++) c->reload();
    // Must come before join(), which would otherwise wait for a loop that does not end.
    done = true;
    reader.join();
    EXPECT_EQ(gone.load(), 0) << "of " << looks.load() << " looks";
    EXPECT_NE(c->pendingError(), nullptr);
}

TEST_F(ConfigTest, ReloadResetsLineNumbersAndDeviceLists) {
    auto c = load("portNo 4711\nCDwriters 0,1,0;0,2,0\n");
    ASSERT_EQ(pending(*c), "");
    EXPECT_NO_THROW(c->load());
    EXPECT_EQ(c->settings().writers.count, 2);
    EXPECT_EQ(c->getActiveInt("portNo"), 4711);

    // A setting removed from the file keeps its value until restart.
    writeFile("config", "CDwriter 1,0,0\n");
    EXPECT_NO_THROW(c->load());
    EXPECT_EQ(c->getActiveInt("portNo"), 4711);
    // The value survives, but the line number is cleared, so the item counts as not set by the
    // present file and a later file may set it again.
    EXPECT_EQ(c->item(c->find("portNo"))->lineNo, -1);
    // Lists behave differently from items: the two old writers are gone, replaced by the single
    // one of the new file.
    ASSERT_EQ(c->settings().writers.count, 1);
    EXPECT_STREQ(c->settings().writers[0].device, "1,0,0");
}

// Connection threads and the status pages read the settings while a load
// of the file runs: each sees the settings of one file, whole, never a mix
// nor a device list being counted up from nothing.
TEST_F(ConfigTest, ReadersSeeOneWholeLoadWhileLoadsRun) {
    // The two files differ in every value that is checked, so a snapshot with parts of both
    // matches neither of them.
    struct Version {
        const char *text;
        int writers, connections, port;
        const char *organization;
    } versions[] = {
        {"CDwriters 0,0,0\nmaxOpenConnections 4\nportNo 1111\norganization A\n", 1, 4, 1111, "A"},
        {"CDwriters 0,0,0;0,1,0;0,2,0\nmaxOpenConnections 6\nportNo 2222\norganization B\n", 3, 6,
         2222, "B"},
    };
    auto c = load(versions[0].text);
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0}, looks{0};
    auto reader = [&] {
        while (!done) {
            // All values have to come through this one reference. A second call to settings()
            // could return the result of a newer load, and the reader would then mix two files by
            // itself.
            const ConfigSnapshot &s = c->settings();
            bool whole = false;
            for (const Version &v : versions) {
                // Matches if one version fits completely. The count is compared first, so the
                // index of the last writer, such as 2 for three writers, is used just when the
                // list has that many entries. A null device there would mean a list published
                // before it was filled.
                whole = whole ||
                        (s.writers.count == v.writers && s.maxOpenConnections == v.connections &&
                         s.getActiveInt("portNo") == v.port &&
                         strcmp(s.organization, v.organization) == 0 &&
                         s.writers[v.writers - 1].device != nullptr);
            }
            if (!whole) mixed++;
            looks++;
        }
    };
    std::thread first(reader), second(reader);
    for (int i = 0; i < 200; i++) {
        // Alternates between the files, beginning with the one already loaded and ending with the
        // second. Writing and loading happen in this one thread, so a load does not read a
        // half-written file.
        writeFile("config", versions[i % 2].text);
        c->load();
    }
    // Also while the readers have had a look at the last one.
    for (int i = 0; i < 1000 && looks < 100; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = true;
    first.join();
    second.join();
    EXPECT_EQ(mixed.load(), 0) << "of " << looks.load() << " looks";
    // Without a single look the check for mixed values would pass and prove nothing.
    EXPECT_GT(looks.load(), 0);
}

TEST_F(ConfigTest, ReplacedTextsStayReadable) {
    auto c = load("organization First\n");
    const char *old = c->settings().organization;
    // Goes straight to the parser, without a file. The old text has to be kept by Config after
    // this call, because a reader holds a bare pointer and has no way to extend its life.
    c->parseLine(1, "organization", "Second");
    // A reader that fetched the pointer before the change may still use it.
    EXPECT_STREQ(old, "First");
    EXPECT_STREQ(c->settings().organization, "Second");
    // The same promise holds for the text of an item, which is stored apart from the plain
    // settings.
    const char *oldPath = c->getActiveText("soxPath");
    c->parseLine(2, "soxPath", "/opt/sox");
    EXPECT_STREQ(oldPath, "sox");
    EXPECT_STREQ(c->getActiveText("soxPath"), "/opt/sox");
}

TEST_F(ConfigTest, MissingFileIsCreatedAndLoads) {
    // Uses configAt() and not load(), which would write the file first and so hide the case.
    auto c = configAt(path("config"));
    EXPECT_EQ(pending(*c), "");
    // Config writes the missing file and, next to it, the greeting and waitForCD texts; all three
    // must have content.
    EXPECT_FALSE(readFile("config").empty());
    EXPECT_FALSE(readFile("greeting").empty());
    EXPECT_FALSE(readFile("waitForCD").empty());
    // The directory is cut from the path of the configuration file and keeps its slash, so the
    // other names are simply appended. For the accounts file just the path is checked, not that it
    // exists.
    EXPECT_EQ(std::string(c->configDir()), dir + "/");
    EXPECT_EQ(std::string(c->accountsFile()), dir + "/accounts");
    EXPECT_EQ(std::string(c->greetingFile()), dir + "/greeting");
    EXPECT_EQ(std::string(c->waitForCDFile()), dir + "/waitForCD");
    // Items the created file sets carry its line numbers.
    EXPECT_GT(c->item(c->find("portNo"))->lineNo, 0);
}

TEST_F(ConfigTest, UncreatableFileBecomesThePendingError) {
    std::string missing = dir + "/no/such/dir/config";
    auto c = configAt(missing);
    // Parent directories are not created. The constructor does not throw but keeps the error as
    // pending, and as no line was read, the text names the file alone.
    EXPECT_EQ(pending(*c), "can't create configFile " + missing);
}

TEST_F(ConfigTest, DefaultAccountFallsBackToRoot) {
    // Without cdwriter in the databases, Config falls back to number 0 and looks up its name. The
    // group is called wheel here to show that the name is taken from the file and is not a fixed
    // "root".
    writeFile("passwd", "root:x:0:0::/root:/bin/sh\n");
    writeFile("group", "wheel:x:0:\n");
    auto c = load("# empty\n");
    EXPECT_EQ(c->settings().uid, 0);
    EXPECT_STREQ(c->settings().user, "root");
    EXPECT_EQ(c->settings().gid, 0);
    EXPECT_STREQ(c->settings().group, "wheel");

    // With no entry for 0 either, the number itself is used as the name, so user and group are
    // never left empty here.
    writeFile("passwd", "");
    writeFile("group", "");
    auto d = load("# empty\n");
    EXPECT_STREQ(d->settings().user, "0");
    EXPECT_STREQ(d->settings().group, "0");
}

TEST_F(ConfigTest, AccountLookups) {
    auto c = load("# empty\n");
    EXPECT_EQ(c->lookupUser("tester"), 1000);
    EXPECT_EQ(c->lookupGroup("testers"), 1000);
    EXPECT_EQ(std::string(c->userName(1000).c_str()), "tester");
    EXPECT_EQ(std::string(c->groupName(456).c_str()), "cdwriter");
    // The two directions fail differently: an unknown number is returned as text, while an unknown
    // name throws.
    EXPECT_EQ(std::string(c->userName(4242).c_str()), "4242");
    // Only whole fields match.
    EXPECT_EQ(thrownMessage([&] { c->lookupUser("test"); }), "unknown user: test");
    EXPECT_EQ(thrownMessage([&] { c->lookupGroup(""); }), "unknown group: ");
    // 100 is the beginning of tester's 1000, just as "test" above is the beginning of its name;
    // neither may match.
    EXPECT_EQ(std::string(c->userName(100).c_str()), "100");

    // The same Config sees the new content, so lookups read the file again and keep no copy. An
    // entry with a bad number throws when it is the one asked for, and a line without enough
    // fields is passed over.
    writeFile("passwd", "broken:x:12a:0::/:/bin/sh\nshort\n");
    EXPECT_EQ(thrownMessage([&] { c->lookupUser("broken"); }), "invalid integer <12a>");
    EXPECT_EQ(thrownMessage([&] { c->lookupUser("short"); }), "unknown user: short");
    std::filesystem::remove(path("passwd"));
    // A missing database is treated like one without entries, for names as for numbers.
    EXPECT_EQ(thrownMessage([&] { c->lookupUser("tester"); }), "unknown user: tester");
    EXPECT_EQ(std::string(c->userName(1000).c_str()), "1000");
}

TEST_F(ConfigTest, FindAndAdd) {
    auto c = load("# empty\n");
    EXPECT_EQ(c->find("portno"), c->find("PortNo"));
    EXPECT_GE(c->find("portNo"), 0);
    // A part of a name does not match, and -1 is the answer for an unknown name instead of an
    // exception.
    EXPECT_EQ(c->find("port"), -1);
    EXPECT_EQ(c->find(""), -1);

    auto *dup = new ConfigItem("PORTNO", (int32_t)1);
    EXPECT_EQ(thrownMessage([&] { c->add(dup); }), "PORTNO already exists");
    // add() did not take over the refused item, so it is still the caller's to free. Accepted
    // items, as in the next lines, are not freed by the test.
    delete dup;

    for (const char *name : {"aaa", "Zzz", "mmm", "AAB"}) c->add(new ConfigItem(name, true));
    // 28 items from the constructor and four new ones. The names sort to the front, the middle and
    // the end, so inserting at each of these places is covered.
    ASSERT_EQ(c->itemCount(), 32);
    for (int i = 1; i < c->itemCount(); i++) {
        EXPECT_LT(strcasecmp(c->item(i - 1)->key(), c->item(i)->key()), 0);
    }
    // Looks for the new items in a different case, and for two old ones that may have moved when
    // others were inserted.
    for (const char *name : {"AAA", "zzz", "MMM", "aab", "portNo", "verifyPath"}) {
        int i = c->find(name);
        ASSERT_GE(i, 0) << name;
        EXPECT_EQ(strcasecmp(c->item(i)->key(), name), 0);
    }
    // The full table refuses further items instead of overrunning it.
    int n = c->itemCount();
    // The numbers make the names unique, so add() has no reason to refuse one before the table is
    // full.
    for (int i = n; i < Config::kMaxItems; i++) {
        c->add(new ConfigItem(("x" + std::to_string(i)).c_str(), false));
    }
    // Also a new name, so the refusal can come just from the full table, and as above the item
    // stays with the caller.
    auto *extra = new ConfigItem("yyy", false);
    EXPECT_EQ(thrownMessage([&] { c->add(extra); }), "invalid value");
    delete extra;
}

TEST_F(ConfigTest, AccessorErrors) {
    auto c = load("# empty\n");
    struct Case {
        std::function<void()> call;
        const char *message;
    } cases[] = {
        {[&] { c->getActiveValue("portNo"); }, "invalid item in getActiveValue"},
        {[&] { c->getActiveText("simulation"); }, "invalid item in getActiveValue"},
        {[&] { c->getActiveBoolean("cdrecordPath"); }, "invalid item in getActiveBoolean"},
        {[&] { c->getActiveInt("simulation"); }, "invalid item in getActiveInt"},
        {[&] { c->getDefaultValue("gracetime"); }, "invalid item in getDefaultValue"},
        {[&] { c->getConfigValue("DVDSupport", 0); }, "invalid item in getConfigValue"},
        {[&] { c->getActiveValue("nosuch"); }, "nosuch does not exist"},
        {[&] { c->getActiveBoolean("Nosuch"); }, "Nosuch does not exist"},
        {[&] { c->getActiveInt("x"); }, "x does not exist"},
        {[&] { c->getDefaultValue("y"); }, "y does not exist"},
        {[&] { c->getConfigValue("z", 3); }, "z does not exist"},
    };
    for (const Case &cs : cases) EXPECT_EQ(thrownMessage(cs.call), cs.message);
}

TEST_F(ConfigTest, ConfigValueBecomesActive) {
    auto c = load("mpg123Path /opt/mpg123\n");
    // Returns a reference to the text set by the file, and getActiveText() must give the same text
    // afterwards.
    String &active = c->getConfigValue("mpg123Path", 0);
    EXPECT_EQ(std::string(active.c_str()), "/opt/mpg123");
    EXPECT_STREQ(c->getActiveText("mpg123Path"), "/opt/mpg123");
}

TEST_F(ConfigTest, BindLogFollowsSettings) {
    auto c = load("logLevel 4\nlogDir /tmp/bstlogs\ndebug Process\n");
    // A log separate from the one the fixture captures, so its level and directory can come just
    // from bindLog().
    Log own;
    c->bindLog(own);
    EXPECT_EQ(own.level(), 4);
    EXPECT_STREQ(own.logDir(), "/tmp/bstlogs");
    EXPECT_TRUE(own.wantsTopic("Process"));
    // Changes the setting after binding, without a second bindLog(): the log has to follow from 4
    // to 2 by itself.
    c->parseLine(1, "logLevel", "2");
    EXPECT_EQ(own.level(), 2);
}

TEST_F(ConfigTest, DefaultConfigFileFromEnvironment) {
    const char *saved = getenv("BSTserverConfig");
    // A copy, because setenv() and unsetenv() may invalidate the pointer from getenv(). After this
    // point saved is just compared with null.
    std::string keep = saved ? saved : "";
    unsetenv("BSTserverConfig");
    EXPECT_STREQ(Config::defaultConfigFile(), "/etc/BSTserver/config");
    setenv("BSTserverConfig", "/tmp/other/config", 1);
    EXPECT_STREQ(Config::defaultConfigFile(), "/tmp/other/config");
    // Tells a variable that was not set from one that was empty, and restores either state for the
    // tests that follow.
    if (saved) {
        setenv("BSTserverConfig", keep.c_str(), 1);
    } else {
        unsetenv("BSTserverConfig");
    }
}

TEST_F(ConfigTest, PathWithoutDirectory) {
    std::string cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is put back before TearDown
    // removes this one.
    std::filesystem::current_path(dir);
    {
        auto c = configAt("config");
        // A bare file name has no directory part. The result is an empty string and not "./", so
        // the names built from it are relative too.
        EXPECT_STREQ(c->configDir(), "");
        EXPECT_STREQ(c->greetingFile(), "greeting");
        EXPECT_EQ(pending(*c), "");
    }
    std::filesystem::current_path(cwd);
    // Read through the full path after going back, which proves that the relative name ended up in
    // the temporary directory.
    EXPECT_FALSE(readFile("greeting").empty());
}

}  // namespace
