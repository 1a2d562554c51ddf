// Tests of the generated configuration file and page.
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "config/config_document.h"
#include "config_fixture.h"

namespace {

// Checks the configuration file and the status page that ConfigDocument generates, mostly by
// loading a small file and comparing text. This literal is the complete file expected from the
// defaults, so a changed default, comment or order of settings has to be changed here too. Two
// tests compare it whole; the others look for single lines or follow settings through writing and
// reading again. The fixture supplies the paths, the loading and the pending error, which is an
// empty string when the load went well.
const char kDefaultFile[] =
    "# Configuration of BSTserver\n"
    "# See config.html for details\n"
    "\n"
    "# 1. Features\n"
    "\n"
    "audioCDSupport = on\n"
    "burnProof = off\n"
    "cdrdao = off\n"
    "copySupport = on\n"
    "imageOnTheFly = on\n"
    "laser = on\n"
    "MP3decoding = on\n"
    "simulation = off\n"
    "verify = on\n"
    "# 2. Server\n"
    "\n"
    "group = cdwriter\n"
    "user = cdwriter\n"
    "portNo = 12411\n"
    "statusPortNo = 0\n"
    "maxOpenConnections = 10\n"
    "maxConnectionsPerPeer = none\n"
    "# tlsPort: the encrypted port (TLS first, then all the plain port offers), 0 for\n"
    "# none; tlsCertificateFile and tlsKeyFile: its certificate (PEM, the chain after\n"
    "# it) and key, read again on SIGHUP; tlsURL: where the plain pages point browsers.\n"
    "tlsPort = 0\n"
    "firstCommandTimeout = 120\n"
    "idleTimeout = 3600\n"
    "# 3. Directories\n"
    "\n"
    "exportDir = /etc/BSTserver/export\n"
    "homeDir = /home/BSTserver\n"
    "logDir = /var/log/BSTserver\n"
    "spoolDir = /var/spool/BSTserver\n"
    "# 4. Cache\n"
    "\n"
    "maxMBytesInSpoolDir = 1600\n"
    "maxMBytesPerSession = 800\n"
    "maxOpenSessions = auto\n"
    "reservedMBytes = 10\n"
    "# 5. CD-ROM(s) and CD-writer(s)\n"
    "\n"
    "# CDROMs and CDwriters: auto, or drives separated by ';', each named by\n"
    "# bus,target,lun (0,6,0) or by its device file (/dev/sr0), which is then\n"
    "# also its raw device.\n"
    "CDROMs = auto\n"
    "CDwriters = auto\n"
    "defaultSpeed = 4\n"
    "maxSpeed = 8\n"
    "rawDeviceFormat = /dev/scd%d\n"
    "# 6. Programs\n"
    "\n"
    "cdrdaoPath = cdrdao\n"
    "cdrecordPath = cdrecord\n"
    "DVDplusRW_formatPath = dvd+rw-format\n"
    "growisofsPath = growisofs\n"
    "mkisofsPath = mkisofs\n"
    "mpg123Path = mpg123\n"
    "ogg123Path = ogg123\n"
    "soxPath = sox\n"
    "# 7. Options\n"
    "\n"
    "anonymousUse = on\n"
    "cdrecordArgs = \n"
    "#debug = Process,Server::noDisc()\n"
    "#defaultFilesDir = /etc/BSTserver/default_files\n"
    "ejectOnDone = on\n"
    "ejectOnReservation = on\n"
    "#eMailOnError = cdadmin@example.com\n"
    "logLevel = 1\n"
    "#logoURL = http://www.example.com/images/logo.png\n"
    "maxCopies = 10\n"
    "organization = unknown\n"
    "removeSessions = off\n"
    "showUsers = on\n"
    "waitForCD = 10\n";

class ConfigDocumentTest : public ConfigFixture {
  protected:
    static std::string page(Config &c) {
        // The caller owns the page, so the text is copied out before the String is deleted.
        String *p = ConfigDocument(c.settings()).page();
        std::string text = p->c_str();
        delete p;
        return text;
    }
    static bool has(const std::string &text, const std::string &part) {
        return text.find(part) != std::string::npos;
    }
};

TEST_F(ConfigDocumentTest, CreatedFileHoldsTheDefaultsAndReadsBack) {
    auto first = configAt(path("config"));
    // An assertion that stops the test, since comparing files makes no sense after a failed load.
    ASSERT_EQ(pending(*first), "");
    std::string created = readFile("config");
    EXPECT_EQ(created, kDefaultFile);

    // Reading the created file and writing it again gives the same text.
    std::filesystem::rename(path("config"), path("again"));
    auto second = configAt(path("again"));
    ASSERT_EQ(pending(*second), "");
    // Line numbers start at 1 and count comments and blank lines: portNo is the nineteenth line of
    // the default file.
    EXPECT_EQ(second->item(second->find("portNo"))->lineNo, 19);
    ConfigDocument(second->settings()).createFile(second->configFile());
    EXPECT_EQ(readFile("again"), created);
}

TEST_F(ConfigDocumentTest, ChangedSettingsSurviveTheRoundTrip) {
    // The input leaves out the equals signs and says CDROM, while the written file must use " = "
    // and the name CDROMs.
    auto c = load(
        "CDwriters 0,6,0;/dev/sr1\nCDROM 2,0,0\neMailOnError admin@lab\nlogoURL http://lab/l.png\n"
        "DVDSupport off\nuser tester\ngroup testers\nmaxOpenSessions 3\n"
        "organization The Lab\nverify off\nstatusPortNo 8080\nmaxConnectionsPerPeer 3\n"
        "idleTimeout 120\n");
    ASSERT_EQ(pending(*c), "");
    // The old file goes first, so that the text read below can only come from createFile.
    std::filesystem::remove(path("config"));
    ConfigDocument(c->settings()).createFile(c->configFile());
    std::string text = readFile("config");
    for (const char *line :
         {"\nCDwriters = 0,6,0;/dev/sr1\n", "\nCDROMs = 2,0,0\n", "\neMailOnError = admin@lab\n",
          "\nlogoURL = http://lab/l.png\n", "\nuser = tester\n", "\ngroup = testers\n",
          "\nmaxOpenSessions = auto\n", "\norganization = The Lab\n", "\nverify = off\n",
          "\nstatusPortNo = 8080\n", "\nmaxConnectionsPerPeer = 3\n", "\nidleTimeout = 120\n"}) {
        EXPECT_TRUE(has(text, line)) << line;
    }
    // A setting with a value replaces its commented example and must not stand beside it.
    EXPECT_FALSE(has(text, "#eMailOnError"));
    EXPECT_FALSE(has(text, "#logoURL"));
    // With DVDSupport off, the two DVD programs are left out of the file.
    EXPECT_FALSE(has(text, "DVDplusRW_formatPath"));
    EXPECT_FALSE(has(text, "growisofsPath"));

    auto again = configAt(path("config"));
    ASSERT_EQ(pending(*again), "");
    // The semicolon separates two drives, one named by bus numbers and one by device file, so
    // index 1 is /dev/sr1.
    ASSERT_EQ(again->settings().writers.count, 2);
    EXPECT_STREQ(again->settings().writers[1].device, "/dev/sr1");
    EXPECT_STREQ(again->settings().eMailOnError, "admin@lab");
    EXPECT_EQ(again->settings().uid, 1000);
    // The configured 3 was written as auto, which reads back as 0. Loading leaves it at 0; working
    // out a number is the job of countSessions during a reload.
    EXPECT_EQ(again->settings().maxOpenSessions, 0);
    EXPECT_EQ(again->settings().maxConnectionsPerPeer, 3);
    EXPECT_EQ(again->settings().idleTimeout, 120);
}

TEST_F(ConfigDocumentTest, Page) {
    // The characters &, < and > are in the value to show that the page escapes them.
    auto c = load("organization R&D <lab>\n");
    std::string p = page(*c);
    const std::string head =
        "<html>\n<head><title>Configuration of BSTserver</title></head><body>\n\n"
        "<h1># Configuration of BSTserver</h1>\n\n<h2># 1. Features</h2>\n"
        "audioCDSupport = on<br>\n";
    // Comparing a prefix of equal length prints both texts on a mismatch, which a plain search
    // would not.
    EXPECT_EQ(p.substr(0, head.size()), head);
    EXPECT_TRUE(p.ends_with("waitForCD = 10<br>\n</body>\n</html>\n"));
    for (const char *part :
         {"<h2># 2. Server</h2>\nportNo = 12411<br>\n", "<h2># 7. Options</h2>\n",
          "CDwriters = auto<br>\n", "#eMailOnError = cdadmin@example.com<br>\n",
          "growisofsPath = growisofs<br>\n", "organization = R&amp;D &lt;lab&gt;<br>\n"}) {
        EXPECT_TRUE(has(p, part)) << part;
    }
    // The account is kept off the page: the Server heading is followed directly by portNo,
    // although the file has group and user in between.
    EXPECT_FALSE(has(p, "group = "));
    EXPECT_FALSE(has(p, "user = "));

    // Every call builds its own page.
    String *a = ConfigDocument(c->settings()).page();
    String *b = ConfigDocument(c->settings()).page();
    EXPECT_NE(a, b);
    // Equal text in two separate objects: a shared page would make the second delete below free it
    // twice.
    EXPECT_TRUE(a->equals(*b));
    delete a;
    delete b;
}

TEST_F(ConfigDocumentTest, PageWithoutDVDSupport) {
    auto c = load("DVDSupport off\n");
    std::string p = page(*c);
    EXPECT_FALSE(has(p, "DVDplusRW_formatPath"));
    EXPECT_FALSE(has(p, "growisofsPath"));
    // The two lines must be neighbours, which proves that the DVD entries between them vanish
    // without leaving a gap.
    EXPECT_TRUE(has(p, "cdrecordPath = cdrecord<br>\nmkisofsPath = mkisofs<br>\n"));
}

TEST_F(ConfigDocumentTest, DefaultTextFiles) {
    auto c = configAt(path("config"));
    // The generated text names its own path, so the expected string is put together from the
    // fixture's directory.
    EXPECT_EQ(readFile("greeting"),
              "Welcome to BSTserver.\n\nThis is the contents of " + path("greeting") + ".\n");
    // The $ names must reach the file as they stand; creating it does not fill them in.
    EXPECT_EQ(readFile("waitForCD"),
              "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
              "minutes.\nPlease insert a CD-R(W) and wait until it is ejected!\n\n"
              "This is the contents of " +
                  path("waitForCD") + ".\n");
}

TEST_F(ConfigDocumentTest, OnlyMissingOrEmptyFilesAreCreated) {
    // An empty greeting counts as missing and is filled, while the notice below has content and
    // must survive.
    writeFile("greeting", "");
    writeFile("waitForCD", "Our own notice\n");
    writeFile("config", "");
    auto c = configAt(path("config"));
    EXPECT_EQ(pending(*c), "");
    EXPECT_EQ(readFile("config"), kDefaultFile);
    EXPECT_TRUE(readFile("greeting").starts_with("Welcome to BSTserver.\n"));
    EXPECT_EQ(readFile("waitForCD"), "Our own notice\n");

    writeFile("config", "maxSpeed 2\n");
    // Loading again with a one-line file shows that existing content is not padded with defaults.
    c->load();
    EXPECT_EQ(readFile("config"), "maxSpeed 2\n");
}

TEST_F(ConfigDocumentTest, UncreatableGreetingIsReported) {
    // The link's target lies in a directory that does not exist, so creating the file fails even
    // for root, which a test based on permissions would not achieve.
    std::filesystem::create_symlink(path("no/such/dir/greeting"), path("greeting"));
    writeFile("config", "maxSpeed 2\n");
    auto c = configAt(path("config"));
    EXPECT_EQ(pending(*c), "can't create " + path("greeting"));
    // The configuration itself is still read.
    EXPECT_EQ(c->settings().maxSpeed, 2);
    // One text file that cannot be created must not keep the other from being written.
    EXPECT_FALSE(readFile("waitForCD").empty());
}

}  // namespace
