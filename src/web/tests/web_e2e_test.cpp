// The web side against the real daemon in a sandbox: routes and refusals,
// access lines, refresh, languages, the configuration error repaired from
// a browser, and the status port.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "base/tests/test_util.h"
#include "daemon/tests/harness.h"

namespace {

using e2e::Client;
using e2e::Sandbox;

struct Answer {
    std::string status;
    std::map<std::string, std::string> headers;
    std::string body;
};

// Sends one request and reads the answer up to the server's close.
Answer fetch(int port, const std::string &request) {
    Answer a;
    std::string raw = e2e::httpExchange(port, request);
    size_t end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, end);
    a.body = end == std::string::npos ? "" : raw.substr(end + 4);
    size_t eol = head.find("\r\n");
    a.status = head.substr(0, eol);
    while (eol != std::string::npos) {
        size_t next = head.find("\r\n", eol + 2);
        std::string line = head.substr(eol + 2, next == std::string::npos ? next : next - eol - 2);
        size_t colon = line.find(": ");
        if (colon != std::string::npos) a.headers[line.substr(0, colon)] = line.substr(colon + 2);
        eol = next;
    }
    return a;
}

Answer get(int port, const std::string &uri, const std::string &headers = "Host: box\r\n",
           const std::string &method = "GET") {
    return fetch(port, method + " " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
}

int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The sandbox's configuration with one line replaced (or added).
void setConfigLine(const Sandbox &box, const std::string &key, const std::string &line) {
    std::ifstream in(box.configPath());
    std::string all, l;
    bool done = false;
    while (std::getline(in, l)) {
        if (l.rfind(key + " ", 0) == 0) {
            l = line;
            done = true;
        }
        all += l + "\n";
    }
    if (!done) all += line + "\n";
    writeFile(box.configPath(), all);
}

TEST(WebE2E, RoutesRefusalsHeadAndAccessLines) {
    Sandbox box;
    ASSERT_TRUE(box.start()) << box.logText();
    std::string etc = box.dir + "/etc";
    writeFile(etc + "/accounts.new", "secret");
    writeFile(etc + "/config.eg", "secret");
    writeFile(etc + "/plain.txt", "just text @PORT@");
    std::string port = std::to_string(box.port);
    struct Case {
        std::string uri;
        int code;
        std::string contains;
    } cases[] = {
        {"/", 200, "<title>BSTserver &ndash; Status</title>"},
        {"/index.html", 200, "<title>BSTserver &ndash; Status</title>"},
        {"/status.html", 200, "<title>BSTserver &ndash; Status</title>"},
        {"/about.html", 200, "The local BSTserver uses"},
        {"/config.html", 200, "portNo = " + port + "<br>"},
        {"/emberdesk/", 200, "It talks to the server on port " + port + "."},
        {"/emberdesk", 200, "It talks to the server on port " + port + "."},
        {"/plain.txt", 200, "just text @PORT@"},
        {"/config", 404, "<h1>Error 404: Not Found</h1>"},
        {"/config.eg", 404, ""},
        {"/accounts", 404, ""},
        {"/accounts.new", 404, ""},
        {"/messages", 404, ""},
        {"/messages_de", 404, ""},
        {"/export", 404, ""},
        {"/export/x", 404, ""},
        {"/emberdesk/../accounts", 404, ""},
        {"/%2e%2e/etc/passwd", 404, ""},
        {"//accounts", 404, ""},
        {"/./config", 404, ""},
        {"/%61ccounts", 404, ""},
        // The site's own 404 page, with its way back.
        {"/missing.html", 404, "<a href=\"/status.html\">"},
        // No job has run: every job page is missing, and so is the
        // template they are made from.
        {"/job/1", 404, "<a href=\"/status.html\">"},
        {"/job/1.json", 404, "<a href=\"/status.html\">"},
        {"/job/0", 404, ""},
        {"/job/-1", 404, ""},
        {"/job/4294967297", 404, ""},
        {"/job/1%00", 404, ""},
        {"/job/..%2faccounts", 404, ""},
        {"/job/%2e%2e/accounts", 404, ""},
        {"/job.html", 404, ""},
    };
    for (auto &c : cases) {
        Answer a = get(box.port, c.uri);
        EXPECT_EQ(a.status,
                  "HTTP/1.0 " + std::to_string(c.code) + (c.code == 200 ? " OK" : " Not Found"))
            << c.uri;
        EXPECT_NE(a.body.find(c.contains), std::string::npos) << c.uri << "\n" << a.body;
        EXPECT_EQ(a.headers["Content-Length"], std::to_string(a.body.size())) << c.uri;
    }
    EXPECT_EQ(get(box.port, "/about.html").headers["Content-Type"], "text/html");
    EXPECT_EQ(get(box.port, "/plain.txt").headers["Content-Type"], "text/plain");

    // HEAD: the length of the whole page, and nothing after the head.
    Answer full = get(box.port, "/about.html");
    Answer head = get(box.port, "/about.html", "Host: box\r\n", "HEAD");
    EXPECT_EQ(head.status, "HTTP/1.0 200 OK");
    EXPECT_EQ(head.headers["Content-Length"], std::to_string(full.body.size()));
    EXPECT_EQ(head.body, "");
    Answer status = get(box.port, "/status.html", "Host: box\r\n", "HEAD");
    EXPECT_GT(atoi(status.headers["Content-Length"].c_str()), 1000);
    EXPECT_EQ(status.body, "");

    // The access lines: the uri as routed, and none for what is kept out
    // of reach or missing.
    // Identical lines are folded in the log: what matters is which appear.
    EXPECT_TRUE(e2e::waitForText(box.outputPath(), "\"HEAD /status.html HTTP/1.0\" 200 0"));
    std::string log = box.logText();
    EXPECT_NE(log.find("\"GET /status.html HTTP/1.0\" 200 "), std::string::npos) << log;
    EXPECT_EQ(count(log, "\"GET / HTTP/1.0"), 0) << log;
    EXPECT_EQ(count(log, "\"GET /index.html HTTP"), 0) << log;
    EXPECT_NE(log.find("\"GET /emberdesk HTTP/1.0\" 200 "), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /plain.txt HTTP/1.0\" 200 16"), std::string::npos) << log;
    EXPECT_EQ(count(log, " 404 "), 0) << log;
    EXPECT_EQ(count(log, "GET /accounts"), 0) << log;
    EXPECT_EQ(count(log, "GET /config "), 0) << log;
    EXPECT_EQ(count(log, "GET /missing"), 0) << log;
    // "127.0.0.1 - - [2026-01-01 12:00:00] "GET ...": the date in its place.
    size_t at = log.find("127.0.0.1 - - [");
    ASSERT_NE(at, std::string::npos) << log;
    std::string when = log.substr(at + 15, 21);
    EXPECT_EQ(when[4], '-');
    EXPECT_EQ(when[10], ' ');
    EXPECT_EQ(when.substr(19), "] ");
}

// A browser's HTTP/1.1 connection: the status document, the page and a
// HEAD, pipelined on one connection, each answer as long as it says, then
// one with "Connection: close" that ends it. The daemon stays well.
TEST(WebE2E, KeptAliveConnectionServesOneRequestAfterAnother) {
    Sandbox box;
    ASSERT_TRUE(box.start()) << box.logText();
    Client c(box.port, false);
    ASSERT_TRUE(c.ok());
    const std::string host = "Host: box\r\n";
    c.send("GET /status.json HTTP/1.1\r\n" + host + "\r\nGET /status.html HTTP/1.1\r\n" + host +
           "\r\nHEAD /status.json HTTP/1.1\r\n" + host + "\r\n");
    // One answer: its head, then as many bytes as it announces.
    auto answer = [&](bool head) {
        Answer a;
        for (std::string line; (line = c.line(20000)) != "\r";) {
            if (line == "<eof>" || line == "<timeout>") {
                ADD_FAILURE() << "the answer's head ended in " << line;
                return a;
            }
            if (a.status.empty()) {
                a.status = line;
                continue;
            }
            size_t colon = line.find(": ");
            if (colon != std::string::npos)
                a.headers[line.substr(0, colon)] = line.substr(colon + 2, line.size() - colon - 3);
        }
        size_t length = std::stoul(a.headers["Content-Length"]);
        while (!head && c.buffer.size() < length) {
            struct pollfd p = {c.fd, POLLIN, 0};
            char buf[8192];
            ssize_t n = poll(&p, 1, 20000) > 0 ? recv(c.fd, buf, sizeof buf, 0) : 0;
            if (n <= 0) break;
            c.buffer.append(buf, n);
        }
        if (!head) {
            a.body = c.buffer.substr(0, length);
            c.buffer.erase(0, length);
        }
        return a;
    };
    Answer json = answer(false), page = answer(false), head = answer(true);
    for (Answer *a : {&json, &page, &head}) {
        EXPECT_EQ(a->status, "HTTP/1.1 200 OK\r");
        EXPECT_EQ(a->headers.count("Connection"), 0u);
    }
    EXPECT_EQ(json.headers["Content-Type"], "application/json");
    EXPECT_EQ(json.body.rfind("{", 0), 0u) << json.body;
    EXPECT_EQ(json.body.size() > 2 ? json.body.substr(json.body.size() - 2) : "", "}\n")
        << json.body;
    EXPECT_NE(page.body.find("</html>"), std::string::npos);
    EXPECT_EQ(head.headers["Content-Type"], "application/json");
    c.send("GET /status.json HTTP/1.1\r\nConnection: close\r\n" + host + "\r\n");
    Answer last = answer(false);
    EXPECT_EQ(last.status, "HTTP/1.0 200 OK\r");
    EXPECT_EQ(last.headers["Connection"], "close");
    EXPECT_EQ(c.line(20000), "<eof>");
    EXPECT_EQ(get(box.port, "/status.json").status, "HTTP/1.0 200 OK");
}

TEST(WebE2E, RefreshTagAndEscapedHost) {
    Sandbox box;
    ASSERT_TRUE(box.start()) << box.logText();
    std::string port = std::to_string(box.port);
    Answer a = get(box.port, "/status.html?interval=30", "Host: station.example:8080\r\n");
    EXPECT_NE(a.body.find("<head>\n<meta http-equiv=\"Refresh\" content=\"30; "
                          "url=http://station.example:" +
                          port + "/status.html?interval=30\">"),
              std::string::npos)
        << a.body;
    for (const char *uri : {"/status.html?interval=x", "/status.html?interval=0",
                            "/status.html?interval=99999", "/status.html"}) {
        EXPECT_EQ(get(box.port, uri).body.find("Refresh"), std::string::npos) << uri;
    }
    a = get(box.port, "/status.html?interval=5", "Host: \"><script>alert(1)</script>\r\n");
    EXPECT_EQ(a.status, "HTTP/1.0 200 OK");
    EXPECT_EQ(a.body.find("<script>alert(1)"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("url=http://&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;:" + port),
              std::string::npos)
        << a.body;
}

TEST(WebE2E, LanguagesOfTheBrowser) {
    Sandbox box;
    ASSERT_TRUE(box.start()) << box.logText();
    std::string etc = box.dir + "/etc";
    auto status = [&](const std::string &languages) {
        return get(box.port, "/status.html", "Accept-Language: " + languages + "\r\n").body;
    };
    const std::string english = "<h1>Status of the burning station</h1>";
    const std::string german = "<h1>Zustand der Brennstation</h1>";
    // Only messages_de: a browser asking for de-DE reads the plain texts.
    EXPECT_NE(status("de-DE").find(english), std::string::npos);
    EXPECT_NE(status("de").find(german), std::string::npos);
    EXPECT_NE(status("de").find("<html lang=\"de\">"), std::string::npos);
    EXPECT_NE(status("de-DE,de;q=0.5").find(german), std::string::npos);
    writeFile(etc + "/messages_de_DE", "Status of the burning station = Brennstation (DE)\n");
    EXPECT_NE(status("de-DE").find("<h1>Brennstation (DE)</h1>"), std::string::npos);
    // Keys the German files lack come from the plain file.
    EXPECT_NE(status("de-DE").find("<a href=\"/config.html\">Configuration</a>"),
              std::string::npos);
    writeFile(etc + "/status_de.html", "<p><i18n>Totals</i18n> <i18n>no such key</i18n></p>");
    EXPECT_EQ(status("de"), "<p>Summen no such key</p>");
    // English is the plain file, for the texts as for the templates.
    EXPECT_NE(status("en, de").find(english), std::string::npos);
    EXPECT_NE(status("en-US, de;q=0.5").find(english), std::string::npos);
    std::string keys;
    for (int i = 0; i < 1001; i++) keys += "<i18n>Totals</i18n>";
    writeFile(etc + "/keys.html", keys);
    std::string many = get(box.port, "/keys.html", "Accept-Language: de\r\n").body;
    std::string want;
    for (int i = 0; i < 1000; i++) want += "Summen";
    EXPECT_EQ(many, want + "<i18n>Totals</i18n>");
}

// A missing mkisofs: the page shows the error, the protocol refuses; once
// the file names a real one, the next page load starts the service, once,
// however many browsers ask at the same moment.
TEST(WebE2E, ConfigurationErrorRepairedFromTheWeb) {
    std::string mkisofs;
    for (const char *p : {"/usr/bin/genisoimage", "/usr/bin/mkisofs"}) {
        if (access(p, X_OK) == 0) mkisofs = p;
    }
    if (mkisofs.empty()) GTEST_SKIP() << "no mkisofs or genisoimage on this machine";
    // Six browsers on one address: more than one address may keep open by
    // default.
    Sandbox box({"mkisofsPath /nonexistent/<b>mkisofs", "maxConnectionsPerPeer 10"});
    ASSERT_TRUE(box.start()) << box.logText();
    {
        Client c(box.port);
        EXPECT_EQ(c.reply().back().rfind("ERR server configuration error", 0), 0u);
    }
    Answer a = get(box.port, "/");
    EXPECT_NE(a.body.find("<h2>Server Configuration Error</h2>\n<h3>Cannot find "
                          "/nonexistent/&lt;b&gt;mkisofs.</h3>\n"),
              std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find("<a href=\"/status.html\">Reload this page to try again!</a>"),
              std::string::npos);
    EXPECT_EQ(count(box.logText(), "CD-writer used"), 0);

    setConfigLine(box, "mkisofsPath", "mkisofsPath " + mkisofs);
    std::vector<std::thread> browsers;
    std::atomic<int> clean{0};
    for (int i = 0; i < 6; i++) {
        browsers.emplace_back([&] {
            Answer b = get(box.port, "/");
            // Neither the old error nor a store still being made.
            if (b.status == "HTTP/1.0 200 OK" &&
                b.body.find("Configuration Error") == std::string::npos &&
                b.body.find("store == NULL") == std::string::npos)
                clean++;
        });
    }
    for (auto &t : browsers) t.join();
    EXPECT_EQ(clean.load(), 6);
    EXPECT_EQ(count(box.logText(), "CD-writer used"), 1) << box.logText();
    Client c(box.port);
    EXPECT_EQ(c.reply().back(), "OK connected");
    EXPECT_EQ(c.command("quit").back(), "OK ");
}

// While the configuration is broken every page load reloads it; protocol
// clients (admitted by the settings, refused for the error) and machines
// reading /status.json go on meanwhile and always see the error. Under
// ThreadSanitizer the daemon stops at the first race, which fails the test.
TEST(WebE2E, ClientsAndStatusReadersGoOnWhileBrowsersReload) {
    Sandbox box({"mkisofsPath /nonexistent/mkisofs", "maxConnectionsPerPeer 20"});
    ASSERT_TRUE(box.start()) << box.logText();
    constexpr int kPeers = 3, kRounds = 8;
    std::atomic<int> errorPages{0}, refusals{0}, unhealthy{0};
    std::vector<std::thread> peers;
    for (int i = 0; i < kPeers; i++) {
        peers.emplace_back([&] {
            for (int r = 0; r < kRounds; r++) {
                if (get(box.port, "/").body.find("<h2>Server Configuration Error</h2>") !=
                    std::string::npos)
                    errorPages++;
            }
        });
        peers.emplace_back([&] {
            for (int r = 0; r < kRounds; r++) {
                Client c(box.port);
                if (c.reply().back().rfind("ERR server configuration error", 0) == 0) refusals++;
            }
        });
        peers.emplace_back([&] {
            for (int r = 0; r < kRounds; r++) {
                std::string doc = get(box.port, "/status.json").body;
                if (doc.find("\"ok\": false") != std::string::npos) unhealthy++;
            }
        });
    }
    for (auto &t : peers) t.join();
    EXPECT_EQ(errorPages.load(), kPeers * kRounds);
    EXPECT_EQ(refusals.load(), kPeers * kRounds);
    EXPECT_EQ(unhealthy.load(), kPeers * kRounds);
    EXPECT_EQ(box.stop(), 0) << box.logText();
}

// A hint's command part is shown as a block of code on the page.
TEST(WebE2E, ErrorHintShowsItsCommandBlock) {
    std::unique_ptr<Sandbox> box;
    if (geteuid() == 0) {
        if (getpwnam("nobody") == nullptr || getgrnam("nogroup") == nullptr)
            GTEST_SKIP() << "no nobody/nogroup on this machine";
        // Run as nobody, the server cannot use what root made for it.
        box.reset(new Sandbox({"user nobody", "group nogroup"}, {}, testutil::Reach::everyone));
        ASSERT_TRUE(box->start()) << box->logText();
    } else {
        box.reset(new Sandbox({"speed 4"}));
        ASSERT_TRUE(box->start()) << box->logText();
        setConfigLine(*box, "speed", "");
        // Readable but not writable: the check of the directory fails.
        chmod((box->dir + "/etc").c_str(), 0500);
    }
    Answer a = get(box->port, "/");
    chmod((box->dir + "/etc").c_str(), 0700);
    EXPECT_NE(a.body.find("<h2>Server Configuration Error</h2>"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("\n<code class=\"command\">chown "), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("</code>\n"), std::string::npos) << a.body;
}

// ---------------------------------------------------------------- status port

TEST(WebE2E, StatusPortRedirectsEveryRequest) {
    // Held bound (no other test is handed it) and bound again by the
    // daemon's status thread.
    e2e::HeldPort held(e2e::HeldPort::bound);
    int statusPort = held.port;
    Sandbox box({"statusPortNo " + std::to_string(statusPort), "debug StatusServer"});
    ASSERT_TRUE(box.start()) << box.logText();
    std::string target = "http://box:" + std::to_string(box.port);
    // The status thread may still be binding when the main port answers.
    ASSERT_TRUE(e2e::waitUntil(
        [&] {
            int probe = Sandbox::connectTo(statusPort);
            if (probe >= 0) close(probe);
            return probe >= 0;
        },
        60))
        << "the status port " << statusPort << " took no connection in 60 s\n"
        << box.logText();
    struct Case {
        std::string request, location;
    } cases[] = {
        {"GET / HTTP/1.0\r\nHost: box\r\n\r\n", target},
        {"GET /about.html?x=1 HTTP/1.1\r\nHost: box:80\r\n\r\n", target},
        {"HEAD / HTTP/1.0\r\nHost: box\r\n\r\n", target},
        {"DELETE /x HTTP/1.0\r\nHost: box\r\n\r\n", target},
        {"GET / HTTP/1.0\r\n\r\n", "http://:" + std::to_string(box.port)},
    };
    for (auto &c : cases) {
        Answer a = fetch(statusPort, c.request);
        EXPECT_EQ(a.status, "HTTP/1.0 301 Moved Permanently") << c.request;
        EXPECT_EQ(a.headers["Location"], c.location) << c.request;
        EXPECT_NE(a.body.find("<title>Moved Permanently</title>"), std::string::npos) << a.body;
        EXPECT_NE(a.body.find("<h1>Error 301: Moved Permanently</h1>"), std::string::npos)
            << c.request;
    }
    // A peer with only an empty line gets nothing, and the next is served.
    {
        Client empty(statusPort, false);
        empty.send("\r\n");
        EXPECT_EQ(empty.line(5000), "<eof>");
    }
    EXPECT_EQ(fetch(statusPort, "GET / HTTP/1.0\r\nHost: box\r\n\r\n").headers["Location"], target);
    // So is the one after a peer that says nothing at all.
    {
        Client silent(statusPort, false);
        Answer next = fetch(statusPort, "GET / HTTP/1.0\r\nHost: box\r\n\r\n");
        EXPECT_EQ(next.headers["Location"], target);
    }
    // Every connection counts, the failed ones too (the probes above among
    // them): the numbers run without a gap. The last line is written after
    // the answer has gone, so wait for it.
    std::string log;
    EXPECT_TRUE(e2e::waitUntil(
        [&] {
            log = box.logText();
            return count(log, " terminated") >= 7;
        },
        60))
        << "seven status connections had not ended after 60 s";
    int last = 0;
    while (log.find("Status-Request " + std::to_string(last + 1) + " accepted") !=
           std::string::npos) {
        last++;
    }
    EXPECT_GE(last, 9) << log;
    EXPECT_EQ(count(log, " accepted"), last) << log;
    EXPECT_EQ(count(log, " terminated"), 7) << log;
    EXPECT_GE(count(log, "Exception: method expected"), 2) << log;
}

TEST(WebE2E, StatusPortInUseLeavesTheDaemonRunning) {
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(held, (struct sockaddr *)&addr, sizeof addr), 0);
    ASSERT_EQ(listen(held, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(held, (struct sockaddr *)&addr, &len);
    int port = ntohs(addr.sin_port);
    Sandbox box({"statusPortNo " + std::to_string(port)});
    ASSERT_TRUE(box.start()) << box.logText();
    EXPECT_TRUE(e2e::waitForText(
        box.outputPath(), "StatusServer: cannot bind socket to port " + std::to_string(port)))
        << box.logText();
    Client c(box.port);
    EXPECT_EQ(c.reply().back(), "OK connected");
    EXPECT_EQ(get(box.port, "/").status, "HTTP/1.0 200 OK");
    close(held);
}

}  // namespace
