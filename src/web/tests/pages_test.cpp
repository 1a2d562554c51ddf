// Tests of the web pages: uri normalisation, escaping, message files, the
// route table, templates, translation and the configuration error section.
#include "web/pages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "base/exception.h"
#include "base/tests/test_util.h"
#include "config/config.h"
#include "server/context.h"
#include "web/status_tables.h"

namespace {

// Works on its own copy of s and returns a std::string with its own characters, because the buffer
// behind c_str() goes away with that copy.
std::string str(const String &s) {
    String copy(s);
    return copy.c_str();
}

// A request parsed from its head, as from a connection.
std::unique_ptr<HTTPRequest> request(const std::string &head) {
    // The head goes through a real file because BufferedInputStream reads from a descriptor, not
    // from memory.
    FILE *f = tmpfile();
    fwrite(head.data(), 1, head.size(), f);
    // fwrite may leave the bytes in the stdio buffer, so they must be flushed before the
    // descriptor is read. The lseek then rewinds the descriptor, which would otherwise stand at
    // the end of what was written.
    fflush(f);
    lseek(fileno(f), 0, SEEK_SET);
    BufferedInputStream in(fileno(f), 4096);
    // The request outlives both the stream and the file, so tests can use only what it took in
    // while it was being built.
    auto r = std::make_unique<HTTPRequest>(in);
    fclose(f);
    return r;
}

// Each header passed in must end with its own CRLF, since the last CRLF added here is the blank
// line that closes the head. For example, get("/x", "Host: box\r\n") sends the request line, the
// Host line and an empty line.
std::unique_ptr<HTTPRequest> get(const std::string &uri, const std::string &headers = "") {
    return request("GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
}

// A configuration directory with its own file, and the pages served from it.
class Site : public ::testing::Test {
  protected:
    // The order matters: the configuration file must be on disk before Config reads it, and the
    // context and the web context are built from the objects made before them. The templates can
    // come last because they are read only when a page is asked for.
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        write("config", configText);
        config = std::make_unique<Config>((dir / "config").c_str());
        context = std::make_unique<ServerContext>(*config);
        // The callback only counts its calls, so a test can check that a page did not trigger it.
        web = std::make_unique<WebContext>(*config, *context, [this] { started++; });
        // The brackets around the counter let a test look for "[2]" without hitting some other 2
        // in the page.
        write("status.html",
              "<html><head><title>s</title></head><body>"
              "[@STATUSNO@]<!-- status --><!-- writers --></body></html>");
        write("about.html", "unused");
        write("config.html", "<body><!-- config --></body>");
    }

    // Replaces any earlier content of the file and creates the directories above it, outermost
    // first: "emberdesk/4netscape/swing.html" makes emberdesk, then emberdesk/4netscape. The
    // result of mkdir is ignored because the directory often exists from an earlier call.
    void write(const std::string &name, const std::string &content) {
        std::string path = dir / name;
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
            mkdir((dir / name.substr(0, slash)).c_str(), 0700);
        }
        // The stream is a temporary that closes at the end of the statement, so the content is on
        // disk when write returns and the next request can read it.
        std::ofstream(path, std::ios::binary) << content;
    }

    // The body of the answer to uri ("refused" or the thrown message when
    // there is none).
    std::string page(const std::string &uri, const std::string &headers = "") {
        auto r = get(uri, headers);
        return page(*r);
    }
    std::string page(HTTPRequest &r) {
        // Each request gets its own HTTPPages while web stays the same for the whole test. What
        // has to last between requests, such as the status counter, therefore lives outside
        // HTTPPages.
        HTTPPages pages(*web);
        bool refused = false;
        try {
            HTTPResponse response = pages.answer(r, refused);
            // The flag is looked at before the body, since a refusal is reported through it and
            // not by an exception. A test can thus tell "refused" from a "Cannot open" message,
            // which arrives as an exception.
            if (refused) return "refused";
            return str(response.body);
        } catch (Exception *e) {
            // Exceptions are thrown as pointers here, so the catcher owns the object and must
            // delete it; the message is copied out first.
            std::unique_ptr<Exception> owned(e);
            std::string m = str(e->message);
            return m;
        }
    }

    // Members are destroyed in reverse order: web goes before the context and configuration it was
    // built from, and the directory goes last. Keep this order when adding members.
    std::string configText = "portNo 4711\n";
    testutil::TempDir dir{"bstweb"};
    std::unique_ptr<Config> config;
    std::unique_ptr<ServerContext> context;
    std::unique_ptr<WebContext> web;
    int started = 0;
};

// A site whose second configuration line is not accepted. The text is changed in the constructor
// because SetUp, which runs later, writes it to the file and builds Config from it.
class BrokenSite : public Site {
  protected:
    BrokenSite() { configText = "portNo 4711\nspeed 4\n"; }
};

// ---------------------------------------------------------------- helpers

TEST(NormalizeUri, PathsAndRefusals) {
    // The rows pin the order of the steps. Slashes and dots are judged after decoding, so
    // "/%2f%2faccounts" shrinks to "/accounts" and "/%2e%2e/x" is refused like "/../x". A leading
    // slash may itself be encoded. Broken escapes such as "%zz" stay as they are, the control
    // bytes 00, 0a and 7f are refused, and the query starts at the first question mark, so
    // "/x?a?b" gives "a?b".
    struct Case {
        const char *uri;
        bool ok;
        const char *path, *query;
    } cases[] = {
        {"/", true, "/", ""},
        {"/status.html?interval=30", true, "/status.html", "interval=30"},
        {"//accounts", true, "/accounts", ""},
        {"/./config", true, "/config", ""},
        {"/a/./././b//c", true, "/a/b/c", ""},
        {"/emberdesk/.", true, "/emberdesk/", ""},
        {"/%61ccounts", true, "/accounts", ""},
        {"/%2561", true, "/%61", ""},  // decoded once only
        {"/a%2Fb", true, "/a/b", ""},
        {"/%2f%2faccounts", true, "/accounts", ""},
        {"/100%", true, "/100%", ""},
        {"/%zz", true, "/%zz", ""},
        {"/x?a?b", true, "/x", "a?b"},
        {"/..", false, "", ""},
        {"/a/../accounts", false, "", ""},
        {"/%2e%2e/x", false, "", ""},
        {"/.%2E/x", false, "", ""},
        {"/a%00b", false, "", ""},
        {"/a%0ab", false, "", ""},
        {"/a%7fb", false, "", ""},
        {"status.html", false, "", ""},
        {"%2fstatus.html", true, "/status.html", ""},
        {"", false, "", ""},
        {"?x", false, "", ""},
    };
    for (auto &c : cases) {
        std::string path, query;
        bool ok = normalizeUri(c.uri, path, query);
        EXPECT_EQ(ok, c.ok) << c.uri;
        // Path and query are compared only for accepted uris; the empty strings in the refused
        // rows say nothing about what is left in them.
        if (ok) {
            EXPECT_EQ(path, c.path) << c.uri;
            EXPECT_EQ(query, c.query) << c.uri;
        }
    }
}

TEST(RefreshInterval, OnlyPlainNumbersInRange) {
    // Zero stands for no refresh, and everything unusable maps to it: 3601 is not cut down to
    // 3600, and 99999999999 must not wrap round into the range. Leading zeros do not make a number
    // octal, so 0030 is 30. The interval must be the whole query, which is why "x=1&interval=5"
    // gives 0.
    struct Case {
        const char *query;
        int seconds;
    } cases[] = {
        {"interval=30", 30},   {"interval=1", 1},           {"interval=3600", 3600},
        {"interval=0030", 30}, {"interval=0", 0},           {"interval=3601", 0},
        {"interval=-5", 0},    {"interval=+5", 0},          {"interval=5s", 0},
        {"interval=", 0},      {"interval=99999999999", 0}, {"interval=1e3", 0},
        {"interval= 5", 0},    {"x=1&interval=5", 0},       {"", 0},
    };
    for (auto &c : cases) EXPECT_EQ(refreshInterval(c.query), c.seconds) << c.query;
}

TEST(Escaping, TextAndHints) {
    // Both kinds of quotes are escaped too, so the result can also stand inside an attribute
    // value.
    EXPECT_EQ(htmlEscape("\"><script>alert('x')</script>&"),
              "&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;");
    // The hint of an unwritable directory, with a path that tries markup.
    std::string hint = "Try\n<ul>\n<li>run<br>[chown joe /etc/<script>x</script>]</li></ul>";
    // Square brackets mark a command and turn into a code element, with the text between them
    // escaped. The plain list and break tags outside them pass through.
    EXPECT_EQ(hintToHtml(hint),
              "Try\n<ul>\n<li>run<br>\n<code class=\"command\">"
              "chown joe /etc/&lt;script&gt;x&lt;/script&gt;</code>\n</li></ul>");
    // The raw device hint brings its own grey block, which becomes the
    // page's; only its plain tags survive.
    std::string raw =
        "Try\n<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td><pre>$ chown joe "
        "/dev/sr0</pre></td></tr></table>";
    EXPECT_EQ(hintToHtml(raw), "Try\n<div class=\"command\"><pre>$ chown joe /dev/sr0</pre></div>");
    // A tag survives only in the exact form the hints use: with an attribute added, even a
    // harmless tag name is escaped as a whole.
    EXPECT_EQ(hintToHtml("<table onload=x><b onclick=y>"),
              "&lt;table onload=x&gt;&lt;b onclick=y&gt;");
    EXPECT_EQ(hintToHtml(""), "");
}

TEST(LocalizedName, BeforeTheDotOfTheLastComponent) {
    // The suffix goes before the last dot, but only a dot after the last slash counts. In
    // "/etc/b.d/head" the dot belongs to the directory, so "_de" is appended at the end; in
    // "a.b.jnlp" it goes between "b" and ".jnlp".
    EXPECT_EQ(localizedName("/etc/b/status.html", "de"), "/etc/b/status_de.html");
    EXPECT_EQ(localizedName("/etc/b/status.html", "de_DE"), "/etc/b/status_de_DE.html");
    EXPECT_EQ(localizedName("/etc/b/head", "de"), "/etc/b/head_de");
    EXPECT_EQ(localizedName("/etc/b.d/head", "de"), "/etc/b.d/head_de");
    EXPECT_EQ(localizedName("/x/a.b.jnlp", "fr"), "/x/a.b_fr.jnlp");
}

TEST(MessageFile, Format) {
    testutil::TempDir dir("bstmsg");
    // Each line stands for one rule. A comment is skipped even though it has an equals sign, and
    // only spaces are stripped around the sign, so the tab stays in its key while trailing spaces
    // of a value are kept. A backslash at the line end joins the next line with nothing in
    // between, giving "first secondthird". Of two equal keys the first wins, and lines without a
    // sign or without a key are dropped.
    std::ofstream(dir / "m") << "# comment = no\n"
                                "plain=one\n"
                                "spaced   =   two words  \n"
                                "tab\t= kept\n"
                                "cont = first \\\n"
                                "second\\\n"
                                "third\n"
                                "back = a\\b\n"
                                "crlf = dos\r\n"
                                "Case = upper\n"
                                "case = lower\n"
                                "plain = again\n"
                                "no equals sign\n"
                                " = nokey\n";
    std::map<std::string, std::string> m;
    ASSERT_TRUE(readMessages(dir / "m", m));
    std::map<std::string, std::string> want = {
        {"plain", "one"},  {"spaced", "two words  "},
        {"tab\t", "kept"}, {"cont", "first secondthird"},
        {"back", "a\\b"},  {"crlf", "dos"},
        {"Case", "upper"}, {"case", "lower"},
    };
    EXPECT_EQ(m, want);
    // A missing file is reported by the return value alone; what the map holds afterwards is not
    // checked.
    EXPECT_FALSE(readMessages(dir / "missing", m));
}

TEST(ReplaceAll, InsertedTextIsNotSearchedAgain) {
    // The replacement contains the search text, so a search that started again at the inserted
    // text would never end. It has to go on behind it: "a-a-" becomes "aa-aa-".
    std::string page = "a-a-";
    HTTPPages::replaceAll(page, "a", "aa");
    EXPECT_EQ(page, "aa-aa-");
    page = "@X@@X@";
    HTTPPages::replaceAll(page, "@X@", "@X@!");
    EXPECT_EQ(page, "@X@!@X@!");
    page = "none";
    // An empty search text matches at every position, so it must leave the page alone instead of
    // looping.
    HTTPPages::replaceAll(page, "", "x");
    EXPECT_EQ(page, "none");
}

// ---------------------------------------------------------------- routes

TEST_F(Site, RouteTable) {
    // The files that must stay hidden really exist, so a "refused" below comes from the route
    // table and not from a missing file.
    write("x.txt", "plain");
    write("sub/index.html", "<p>@PORT@</p>");
    write("accounts", "secret");
    write("accounts.new", "secret");
    write("messages_de", "a = b\n");
    write("export/file", "secret");
    write("emberdesk/4netscape/swing.html", "swing @PORT@");
    // Refusals go by name and not by existence: "/config.eg" and "/configuration.html" are refused
    // though no such files were written, while unknown names reach the "Cannot open" error.
    // "/a..b" is refused even though its two dots are not a path component of their own. A
    // directory answers with its index.html, with or without the final slash.
    struct Case {
        const char *uri;
        std::string body;
    } cases[] = {
        {"/x.txt", ""},  // a file: streamed, no body text
        {"/%78.txt", ""},
        {"/sub/", "<p>4711</p>"},
        {"/sub", "<p>4711</p>"},
        {"/sub/index.html", "<p>4711</p>"},
        {"/emberdesk/4netscape.html", "swing 4711"},
        {"/nothing.html", "Cannot open " + dir.path + "/nothing.html"},
        {"/nothing.gif", "Cannot open " + dir.path + "/nothing.gif"},
        {"/config", "refused"},
        {"/config.eg", "refused"},
        {"/config.html/", "refused"},
        {"/configuration.html", "refused"},
        {"/accounts", "refused"},
        {"/accounts.new", "refused"},
        {"//accounts", "refused"},
        {"/%61ccounts", "refused"},
        {"/./config", "refused"},
        {"/messages", "refused"},
        {"/messages_de", "refused"},
        {"/export/file", "refused"},
        {"/sub/../accounts", "refused"},
        {"/%2e%2e/etc/passwd", "refused"},
        {"/a..b", "refused"},
        {"/x%00.txt", "refused"},
    };
    for (auto &c : cases) EXPECT_EQ(page(c.uri), c.body) << c.uri;
    // The one configuration name that is served shows the settings themselves, so the port appears
    // in its text form.
    EXPECT_NE(page("/config.html").find("portNo = 4711"), std::string::npos);
}

TEST_F(Site, StatusPageCountsAndStaysEmptyWithoutTables) {
    // Three uris lead to the same page and share one counter, which goes up with each request.
    std::string first = page("/");
    std::string second = page("/status.html");
    std::string third = page("/index.html");
    // No store was made: the page says so instead of showing tables.
    EXPECT_NE(
        first.find("[1]<div class=\"alert\" role=\"alert\">\n<h2>Problem: store == NULL</h2>"),
        std::string::npos)
        << first;
    EXPECT_NE(second.find("[2]"), std::string::npos) << second;
    EXPECT_NE(third.find("[3]"), std::string::npos) << third;
    // None of the three requests ran the callback that SetUp passed to WebContext.
    EXPECT_EQ(started, 0);
}

TEST_F(Site, ConfigurationPageIsTheDocumentsBody) {
    std::string p = page("/config.html");
    // rfind with position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(p.rfind("<body>\n\n<h1># Configuration of BSTserver</h1>", 0), 0u) << p;
    // The template from SetUp has neither tag, so either one could only have come in with the
    // generated configuration text.
    EXPECT_EQ(p.find("<html>"), std::string::npos) << p;
    EXPECT_EQ(p.find("<head>"), std::string::npos);
}

TEST_F(Site, RefreshTagAndHost) {
    write("status.html", "<head></head>@SERVER@ @PORT@");
    // The refresh address is put together from the Host header without its port, the configured
    // port and "/status.html", so "box:99" becomes "box:4711" and "/" is spelled out. Without a
    // Host header the @SERVER@ marker stays in the page. A host with markup is escaped in both
    // places where it appears.
    struct Case {
        const char *uri, *headers;
        std::string want;
    } cases[] = {
        {"/status.html?interval=30", "Host: box:99\r\n",
         "<head>\n<meta http-equiv=\"Refresh\" content=\"30; "
         "url=http://box:4711/status.html?interval=30\"></head>box 4711"},
        {"/?interval=5", "Host: box\r\n",
         "<head>\n<meta http-equiv=\"Refresh\" content=\"5; "
         "url=http://box:4711/status.html?interval=5\"></head>box 4711"},
        {"/status.html?interval=abc", "Host: box\r\n", "<head></head>box 4711"},
        {"/status.html?interval=0", "Host: box\r\n", "<head></head>box 4711"},
        {"/status.html?other=1", "", "<head></head>@SERVER@ 4711"},
        {"/status.html?interval=7", "Host: \"><script>x\r\n",
         "<head>\n<meta http-equiv=\"Refresh\" content=\"7; "
         "url=http://&quot;&gt;&lt;script&gt;x:4711/status.html?interval=7\"></head>"
         "&quot;&gt;&lt;script&gt;x 4711"},
    };
    for (auto &c : cases) {
        std::string p = page(c.uri, c.headers);
        // The store problem comes first; what is asked about follows.
        EXPECT_EQ(p.substr(p.size() - std::min(p.size(), c.want.size())), c.want) << c.uri;
    }
}

TEST_F(Site, VariablesHeadHeaderFooterAndDates) {
    // The three files take the place of the page's own opening head tag, opening body tag and
    // closing body tag, so each brings that tag along.
    write("head", "<head><style></style>");
    write("header", "<body><nav></nav>");
    write("footer", "<footer></footer></body>");
    write("page.html",
          "<html><head><title>t</title></head><body>@CONFIGDIR@|@PRODUCT@|@VERSION@|"
          "@LOCALES@|[@LANGUAGE@][@COUNTRY@]|<yyyy/>-<mm/>-<dd/>|<time/></body></html>");
    write("emberdesk/i18n/Messages_fr.properties", "x=y\n");
    std::string p = page("/page.html", "Accept-Language: de-AT;q=0.9, fr, en;q=0.1\r\n");
    // The locales come out ordered by their q values, not as sent: fr has none and counts as 1,
    // then de_AT with 0.9, then en with 0.1. The country is empty because fr names none.
    std::string want = "<html><head><style></style><title>t</title></head><body><nav></nav>" +
                       dir.path + "|BSTserver|2.5.1b|fr, de_AT, en|[fr][]|";
    EXPECT_EQ(p.substr(0, want.size()), want) << p;
    // Dates and time in their fixed widths.
    std::string rest = p.substr(want.size());
    // The date and time change from run to run, so only length and separators are checked. In
    // "2026-01-01|12:00:00" the first dash is at index 4 and the first colon at index 13.
    EXPECT_EQ(rest.size(), std::string("2026-01-01|12:00:00<footer></footer></body></html>").size())
        << rest;
    EXPECT_EQ(rest[4], '-');
    EXPECT_EQ(rest[13], ':');
    // Without <dd/> the year and month stay; without a logo setting the marker.
    write("page.html", "<yyyy/><mm/><!-- logo -->");
    EXPECT_EQ(page("/page.html"), "<yyyy/><mm/><!-- logo -->");
}

TEST_F(Site, LatinOInUtf8Pages) {
    // F6 is the Latin-1 byte for ö, which is not valid UTF-8 on its own. In a page that mentions
    // utf-8 it becomes the two bytes C3 B6; otherwise it is passed on unchanged.
    write("page.html", "utf-8 \xF6");
    EXPECT_EQ(page("/page.html"), "utf-8 \xC3\xB6");
    write("page.html", "latin \xF6");
    EXPECT_EQ(page("/page.html"), "latin \xF6");
}

// ---------------------------------------------------------------- translation

TEST_F(Site, LanguagesOfTemplatesAndMessages) {
    // The German file deliberately lacks "bye", so the cases show that the fallback works key by
    // key: first the file of the language, then the plain file, then the key itself as text.
    write("messages", "hello = Hello\nbye = Bye\n");
    write("messages_de", "hello = Hallo\n");
    write("page.html", "<i18n>hello</i18n> <i18n>bye</i18n> <i18n>unknown key</i18n>");
    write("page_fr.html", "fr");
    struct Case {
        const char *languages;
        std::string want;
    } cases[] = {
        {"", "Hello Bye unknown key"},
        {"de", "Hallo Bye unknown key"},
        // A language with a country reads only the file with the country.
        {"de-DE", "Hello Bye unknown key"},
        {"de-DE, de;q=0.5", "Hallo Bye unknown key"},
        {"fr", "fr"},
        // English is the plain file, whatever comes after it.
        {"en, fr", "Hello Bye unknown key"},
        {"en-GB, fr;q=0.5", "Hello Bye unknown key"},
        {"en-GB-oed, fr;q=0.5", "Hello Bye unknown key"},
        {"es, fr;q=0.5", "fr"},
        // and English texts are the plain ones too.
        {"en, de", "Hello Bye unknown key"},
        {"en-US, de", "Hello Bye unknown key"},
    };
    for (auto &c : cases) {
        std::string headers =
            *c.languages ? std::string("Accept-Language: ") + c.languages + "\r\n" : "";
        EXPECT_EQ(page("/page.html", headers), c.want) << c.languages;
    }
    // The hyphen of the header turns into an underscore in the file name. Once this file exists,
    // de-DE finds it, and "bye" still comes from the plain file.
    write("messages_de_DE", "hello = Grüß Gott\n");
    EXPECT_EQ(page("/page.html", "Accept-Language: de-DE\r\n"), "Grüß Gott Bye unknown key");
    write("page_de.html", "<i18n>hello</i18n> auf Deutsch");
    EXPECT_EQ(page("/page.html", "Accept-Language: de\r\n"), "Hallo auf Deutsch");
    // The q values decide, not the order in the header: de counts as 1 and beats fr at 0.9,
    // although page_fr.html exists too.
    EXPECT_EQ(page("/page.html", "Accept-Language: fr;q=0.9, de\r\n"), "Hallo auf Deutsch");
}

TEST_F(Site, TranslationStopsAfterAThousandKeys) {
    write("messages", "k = v\n");
    std::string keys;
    // One key more than the limit: the first thousand become "v" and the last keeps its tags.
    // Values are translated in turn, so without a limit a value that holds its own key would never
    // come to an end.
    for (int i = 0; i < 1001; i++) keys += "<i18n>k</i18n>";
    write("page.html", keys);
    std::string p = page("/page.html");
    EXPECT_EQ(p, std::string(1000, 'v') + "<i18n>k</i18n>");
}

TEST_F(Site, TranslationsThatJoinOrHoldTags) {
    // Key a yields a tag for b, which becomes "B". Key x yields "<i1", which together with the
    // following "8n>" forms a new opening tag, so its b is translated as well. An opening tag
    // without an end is removed and its text stays.
    write("messages", "a = <i18n>b</i18n>\nb = B\nx = <i1\n");
    write("page.html", "<i18n>a</i18n>|<i18n>x</i18n>8n>b</i18n>|<i18n>open");
    // A value with a key is translated in turn; tags a removal joins count.
    EXPECT_EQ(page("/page.html"), "B|B|open");
}

// Tags that what a key puts in starts or completes, anywhere in a page
// that has ordinary keys before and after them.
TEST_F(Site, TranslationsThatMakeTagsWhereverTheyStand) {
    // In the first row t becomes "i1", which completes "<i18n>" around b. In the fifth, l supplies
    // the missing "<". The second row has two opening tags and one end, and its b is not looked
    // up, or the result would be "aB".
    write("messages", "a = <i18n>b</i18n>\nb = B\nt = i1\nl = <\n");
    const struct {
        const char *page, *expected;
    } cases[] = {
        {"<<i18n>t</i18n>8n>b</i18n>", "B"},
        {"<i18n>a<i18n>b</i18n>", "ab"},
        {"<i18n>b</i18n>-<i18n>a</i18n>-<i18n>b</i18n>", "B-B-B"},
        {"<i1<i18n>b</i18n>", "<i1B"},
        {"z<i18n>l</i18n>i18n>b</i18n>!<i18n>b</i18n>", "zB!B"},
        {"<i18n>b</i18n>|<i18n>unknown</i18n>|<i18n>b", "B|unknown|b"},
    };
    for (const auto &c : cases) {
        // The same file is rewritten for each case, so this also relies on edits showing with the
        // next request.
        write("page.html", c.page);
        EXPECT_EQ(page("/page.html"), c.expected) << c.page;
    }
}

// Templates and message tables are kept in memory, but an edit shows with
// the next request, even one that keeps the file's size, and so does a
// second edit right after the first.
TEST_F(Site, EditedTemplatesAndMessagesShowAtOnce) {
    write("messages", "k = one\n");
    write("page.html", "<i18n>k</i18n> A");
    EXPECT_EQ(page("/page.html"), "one A");
    // Same length as before and written within moments, so neither the size nor a coarse file time
    // would give this change away.
    write("page.html", "<i18n>k</i18n> Z");
    EXPECT_EQ(page("/page.html"), "one Z");
    // Files that have been left alone for a while are the ones kept.
    struct timespec settle = {1, 100000000};
    nanosleep(&settle, nullptr);
    write("page.html", "<i18n>k</i18n> A");
    nanosleep(&settle, nullptr);
    EXPECT_EQ(page("/page.html"), "one A");
    write("page.html", "<i18n>k</i18n> B");
    EXPECT_EQ(page("/page.html"), "one B");
    write("messages", "k = two\n");
    EXPECT_EQ(page("/page.html"), "two B");
    // Deleting a file must take effect too: without messages the key stands for itself, and
    // without its template the page fails instead of coming from memory.
    unlink((dir / "messages").c_str());
    EXPECT_EQ(page("/page.html"), "k B");
    unlink((dir / "page.html").c_str());
    EXPECT_NE(page("/page.html").find("Cannot open"), std::string::npos);
}

// ---------------------------------------------------------------- about

TEST_F(Site, AboutPageListsTheToolsFound) {
    // The three values cover a version with markup, which must be escaped, an empty one, whose
    // tool must not be listed, and one that itself serves as the link text.
    config->update([&](ConfigSettings &s) {
        config->setText(s.soxVersion, "14.4 <b>");
        config->setText(s.mpg123Version, "");
        config->setText(s.cdrecordVersion, "Cdrecord-Dummy 2.0");
    });
    std::string p = page("/about.html");
    // SetUp wrote "unused" into about.html, so this beginning shows that the page is not taken
    // from that file.
    EXPECT_EQ(p.rfind("<!DOCTYPE html>\n<html lang=\"", 0), 0u) << p.substr(0, 200);
    EXPECT_NE(p.find("<title>BSTserver - About</title>"), std::string::npos);
    EXPECT_NE(p.find("\">sox</a> 14.4 &lt;b&gt;</li>"), std::string::npos) << p;
    // A list, not a layout of tables in tables.
    EXPECT_EQ(p.find("<table"), std::string::npos) << p;
    EXPECT_EQ(p.find(">mpg123</a>"), std::string::npos);
    EXPECT_NE(p.find(">mkisofs</a>"), std::string::npos);
    EXPECT_NE(p.find("<a href=\"https://bstserver.example.org/\">Cdrecord-Dummy 2.0</a>"),
              std::string::npos);
    EXPECT_EQ(p.find("<i18n>"), std::string::npos);
    // The site has no message file, so the translated parts of this sentence are the keys
    // themselves.
    EXPECT_NE(p.find("The local BSTserver uses"), std::string::npos);
}

// ---------------------------------------------------------------- values

TEST(HumanValues, SizesDatesAndTimes) {
    // The decimal point is a translation key, so that a language can use its own. 1419264 bytes
    // are about 1.35 MB and round to 1.4; 99 MB still get a decimal while 800 MB do not, and a
    // negative size counts as 0.
    struct Size {
        long long bytes;
        const char *text;
    } sizes[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1<i18n>.</i18n>0 KB"},
        {1419264, "1<i18n>.</i18n>4 MB"},
        {99LL << 20, "99<i18n>.</i18n>0 MB"},
        {800LL << 20, "800 MB"},
        {(long long)(3.2 * (1 << 30)), "3<i18n>.</i18n>2 GB"},
        {-5, "0 B"},
    };
    for (auto &c : sizes) EXPECT_EQ(humanSize(c.bytes), c.text) << c.bytes;
    // 180 MB are a fifth of a gigabyte, not none.
    EXPECT_EQ(oneDecimal(180 / 1024.0), "0<i18n>.</i18n>2");
    EXPECT_EQ(humanDate("20261221"), "2026-12-21");
    // Anything but exactly eight digits comes back unchanged.
    for (const char *odd : {"2026122", "2026-12-21", "2026122x", ""})
        EXPECT_EQ(humanDate(odd), odd);
    // The zone is the one of that day: winter and summer differ in Berlin.
    const char *zone = getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. Afterwards zone
    // only tells whether TZ was set at all.
    std::string saved = zone ? zone : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    EXPECT_EQ(humanTime("20261221", "14:03:12"), "14:03:12 CET");
    EXPECT_EQ(humanTime("20260621", "14:03:12"), "14:03:12 CEST");
    // A time without seconds, or a date with a digit missing, gets no zone and stays as given.
    EXPECT_EQ(humanTime("20260621", "14:03"), "14:03");
    EXPECT_EQ(humanTime("2026062", "14:03:12"), "14:03:12");
    EXPECT_EQ(isoTime("20261221", "14:03:12"), "2026-12-21T14:03:12+01:00");
    EXPECT_EQ(isoTime("20260621", "14:03:12"), "2026-06-21T14:03:12+02:00");
    // Unlike humanTime, isoTime gives an empty string for a date it cannot use, not the input.
    EXPECT_EQ(isoTime("2026062", "14:03:12"), "");
    // An unset TZ has to be unset again, since an empty one is not the same as none. The zone is
    // process-wide, so later tests would see whatever is left here.
    if (zone) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// ---------------------------------------------------------------- errors

TEST_F(BrokenSite, ErrorSectionInsteadOfTables) {
    // Building Config with a bad line does not throw; the error is kept until a page asks for it.
    // Without it the rest of the test would prove nothing.
    ASSERT_NE(config->pendingError(), nullptr);
    std::string p = page("/status.html");
    // The marker for the writers is still there, which shows that no table was filled in.
    EXPECT_NE(p.find("<!-- writers -->"), std::string::npos);
    // An alert, which a screen reader announces, with its way to try again.
    EXPECT_NE(
        p.find("<div class=\"alert\" role=\"alert\">\n<h2>Server Configuration Error</h2>\n"
               "<h3>error in " +
               dir.path +
               "/config: line 2: &quot;speed=4&quot;: use defaultSpeed and maxSpeed</h3>\n"
               "<div></div>\n<p><a href=\"/status.html\">Reload this page to try again!</a></p>\n"
               "</div>\n"),
        std::string::npos)
        << p;
    EXPECT_EQ(started, 0);
    // Still broken after a repair of the file: the checks of the machine
    // fail next, and the page tells that error instead.
    write("config", "portNo 4711\n");
    // Config is not built again, so it is the request that makes the repaired file count.
    p = page("/status.html");
    EXPECT_NE(p.find("<h2>Server Configuration Error</h2>"), std::string::npos) << p;
    EXPECT_EQ(p.find("speed"), std::string::npos) << p;
    EXPECT_EQ(started, 0);
}

// What is not there, or kept out of reach, gets the site's 404 page in the
// browser's language; without one, the plain error page.
TEST_F(Site, NotFoundInTheSitesFrame) {
    write("header", "<body><nav>menu</nav>");
    write("messages_de", "Nothing = Nichts\n");
    write("404.html", "<html><body><h1><i18n>Nothing</i18n></h1></body></html>");
    // One uri that does not exist, one that is kept hidden and one that cannot be normalised: all
    // get the same code and body, so the answer does not tell which case it was.
    for (const char *uri : {"/nothing.html", "/accounts", "/a/../b"}) {
        auto r = get(uri, "Accept-Language: de\r\n");
        HTTPPages pages(*web);
        HTTPResponse response = pages.notFound(*r);
        EXPECT_EQ(response.code, 404);
        EXPECT_EQ(str(response.body), "<html><body><nav>menu</nav><h1>Nichts</h1></body></html>")
            << uri;
    }
    // With the template gone the answer must keep its code and fall back to a built-in page.
    unlink((dir / "404.html").c_str());
    auto r = get("/nothing.html");
    HTTPResponse plain = HTTPPages(*web).notFound(*r);
    EXPECT_EQ(plain.code, 404);
    EXPECT_NE(str(plain.body).find("<h1>Error 404: Not Found</h1>"), std::string::npos);
}

TEST_F(Site, WithoutAStoreTheSectionSaysSo) {
    // Called directly, without a request, since the section depends only on the state of the site.
    std::string p = HTTPPages(*web).configErrorSection();
    EXPECT_EQ(p,
              "<div class=\"alert\" role=\"alert\">\n<h2>Problem: store == NULL</h2>\n"
              "<p>Make sure you have glibc2/libc6 installed!</p>\n</div>\n");
}

// ---------------------------------------------------------------- shipped data

// Every text the shipped pages and the generated tables ask for has an
// English and a German translation.
TEST(ShippedData, EveryKeyHasItsTexts) {
    std::string www = std::string(BST_SOURCE_DIR) + "/src/web/www";
    std::map<std::string, std::string> english, german;
    ASSERT_TRUE(readMessages(www + "/messages", english));
    ASSERT_TRUE(readMessages(www + "/messages_de", german));
    // Keys that code puts into pages cannot be found by scanning templates, so they are listed by
    // hand; a new key in generated output must be added here. The set merges them with the scanned
    // ones.
    std::set<std::string> keys = {// the about page and the status tables
                                  "About",
                                  "Translation",
                                  "Translator(s)",
                                  "The local",
                                  "uses",
                                  "colorTableGrid",
                                  "colorTableHeaderBackground",
                                  "colorTableCellBackground",
                                  "free",
                                  "reserved",
                                  "by",
                                  "blanking CD-RW",
                                  "creating image",
                                  "writing",
                                  "fixating",
                                  "verifying",
                                  "reading",
                                  "Connections",
                                  "Projects",
                                  "anonymous",
                                  "No",
                                  "Date",
                                  "Time",
                                  "User",
                                  "Size",
                                  "Result",
                                  "projects",
                                  "MB",
                                  "per project",
                                  "Sessions",
                                  "GB written",
                                  "written by",
                                  "done",
                                  "No burn sessions yet",
                                  "Space used",
                                  "Projects kept",
                                  "Size of one project",
                                  ".",
                                  "a writer",
                                  "a reader",
                                  "has a writer",
                                  "has a reader",
                                  "waiting",
                                  "Nobody is waiting"};
    for (const char *file : {"status.html", "config.html", "404.html", "emberdesk/index.html",
                             "head", "header", "footer"}) {
        std::string page = testutil::readFile(www + "/" + file);
        // An empty page would pass the scan below without contributing any key, so the test stops
        // here instead.
        ASSERT_FALSE(page.empty()) << file;
        for (size_t at = page.find("<i18n>"); at != std::string::npos;
             at = page.find("<i18n>", at + 1)) {
            size_t end = page.find("</i18n>", at);
            ASSERT_NE(end, std::string::npos) << file;
            // The 6 is the length of the opening tag. For "<i18n>by</i18n>" at 0 the end tag is at
            // 8, so two characters from index 6 give "by".
            keys.insert(page.substr(at + 6, end - at - 6));
        }
    }
    for (const std::string &k : keys) {
        EXPECT_EQ(english.count(k), 1u) << "messages lacks " << k;
        // The colour keys must be in the plain file only. For them the comparison adds 1, so a
        // count of 0 passes and a German entry gives 2 and fails; other keys need exactly one
        // entry.
        EXPECT_EQ(german.count(k) + (k.rfind("color", 0) == 0), 1u) << "messages_de lacks " << k;
    }
    // The reverse check: each English text that is not a colour needs a German one, even if none
    // of the keys collected above asks for it.
    for (auto &[k, v] : english) {
        if (k.rfind("color", 0) != 0) {
            EXPECT_EQ(german.count(k), 1u) << "messages_de lacks " << k;
        }
    }
}

}  // namespace
