// The encrypted port end to end: the real daemon with a certificate from a
// throw-away authority made at test time, spoken to over TLS (the protocol,
// the pages through curl), the wrong protocol on either port, the protocol
// slot a handshake does not take, and a certificate renewed with SIGHUP.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/socket.h"
#include "base/tests/test_certs.h"
#include "base/tls.h"
#include "harness.h"

namespace {

using e2e::Client;
using e2e::Sandbox;

// The burning protocol through TLS, as the harness's Client speaks it plain.
class TlsClient {
  public:
    TlsClient(int port, const std::string &caFile, const std::string &name = "localhost")
        : fd(Sandbox::connectTo(port)) {
        if (fd < 0) {
            error = "no connection";
            return;
        }
        session = std::make_unique<TlsSession>(fd, TlsCredentials::client(caFile), name, true);
        if (!session->handshake(Client::kLineMs, error)) session.reset();
    }
    ~TlsClient() {
        session.reset();
        if (fd >= 0) close(fd);
    }
    bool ok() const { return session != nullptr; }
    void send(const std::string &text) {
        PrintWriter(PrintWriter::borrowed, fd, session.get()).print(text.c_str());
    }
    std::string line(int timeoutMs = Client::kLineMs) {
        while (true) {
            size_t nl = buffer.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return l;
            }
            struct pollfd p = {fd, POLLIN, 0};
            if (session->pending() == 0 && poll(&p, 1, timeoutMs) <= 0) return "<timeout>";
            char chunk[4096];
            ssize_t n = session->read(chunk, sizeof chunk);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) return "<eof>";
            buffer.append(chunk, n);
        }
    }
    std::vector<std::string> reply() {
        std::vector<std::string> lines;
        while (true) {
            lines.push_back(line());
            const std::string &l = lines.back();
            if (l.rfind("OK ", 0) == 0 || l.rfind("ERR ", 0) == 0 || l[0] == '<') return lines;
        }
    }
    std::vector<std::string> command(const std::string &cmd) {
        send(cmd + "\n");
        return reply();
    }

    int fd;
    std::unique_ptr<TlsSession> session;
    std::string error;
    std::string buffer;
};

// How often text occurs in the daemon's output.
int occurrences(const std::string &log, const std::string &text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
}

class TlsPort : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testcerts::haveOpenssl()) GTEST_SKIP() << "no openssl to make the test certificates";
        certs = testutil::makeTempDir("bst-tls-e2e-");
        ASSERT_TRUE(testcerts::makeAuthority(certs, "ca") &&
                    testcerts::makeAuthority(certs, "renewal") &&
                    testcerts::makeServer(certs, "station", "ca", "DNS:localhost,IP:127.0.0.1") &&
                    testcerts::makeServer(certs, "renewed", "renewal", "DNS:localhost", 2, 7))
            << e2e::readFile(certs + "/openssl.out");
    }
    void TearDown() override {
        if (!certs.empty()) testutil::removeTree(certs);
    }
    // The settings of a station whose encrypted port uses the certificate.
    std::vector<std::string> settings(std::vector<std::string> more = {}) {
        more.push_back("tlsPort " + std::to_string(tlsPort));
        more.push_back("tlsCertificateFile " + certs + "/station.pem");
        more.push_back("tlsKeyFile " + certs + "/station.key");
        return more;
    }
    // Starts the daemon and waits until its encrypted port serves too.
    bool start(Sandbox &box) {
        if (!box.start()) return false;
        return e2e::waitForText(box.outputPath(), "TLS: certificate");
    }
    std::string ca() const { return certs + "/ca.pem"; }
    // What curl fetches from the encrypted port, trusting the authority.
    std::string curl(const std::string &path) {
        std::string out = certs + "/curl.out";
        e2e::runProgram({"/usr/bin/curl", "-sS", "--max-time", "60", "--cacert", ca(),
                         "https://localhost:" + std::to_string(tlsPort) + path},
                        out);
        return e2e::readFile(out);
    }

    std::string certs;
    // Held bound for the whole test (no other test's daemon or client is
    // handed it) and bound again by the daemon's encrypted port.
    e2e::HeldPort tlsHeld{e2e::HeldPort::bound};
    int tlsPort = tlsHeld.port;
};

TEST_F(TlsPort, ServesTheProtocolAndThePagesAsThePlainPort) {
    if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl";
    Sandbox box(settings({"tlsURL https://localhost:" + std::to_string(tlsPort) + "/status.html"}));
    ASSERT_TRUE(start(box)) << box.logText();
    {
        TlsClient c(tlsPort, ca());
        ASSERT_TRUE(c.ok()) << c.error;
        c.send("BSTP\n");
        EXPECT_EQ(c.reply().back(), "OK connected");
        EXPECT_EQ(c.command("noop").back().rfind("OK", 0), 0u);
        c.command("quit");
    }
    // The statistics say which port the client came to.
    std::string tls = "tls/" + std::to_string(tlsPort);
    EXPECT_TRUE(e2e::waitUntil(
        [&] { return e2e::readFile(box.dir + "/log/connects").find(tls) != std::string::npos; },
        60))
        << e2e::readFile(box.dir + "/log/connects");

    std::string page = curl("/status.html");
    EXPECT_NE(page.find("<p id=\"transport\" class=\"tls\">"), std::string::npos) << page;
    std::string json = curl("/status.json");
    EXPECT_NE(json.find("\"health\""), std::string::npos) << json;
    EXPECT_NE(curl("/metrics").find("\nbst_up 1\n"), std::string::npos);
    EXPECT_TRUE(e2e::waitForText(box.outputPath(), "\"GET /metrics HTTP/1.1\" 200"));
    EXPECT_NE(box.logText().find("\"GET /status.html HTTP/1.1\" 200 "), std::string::npos);
    EXPECT_NE(box.logText().find(" " + tls + "\n"), std::string::npos) << box.logText();

    // The plain port says so and points to the encrypted address.
    std::string plain = e2e::httpGet(box.port, "/status.html");
    EXPECT_NE(plain.find("class=\"plain\">"), std::string::npos) << plain;
    EXPECT_NE(
        plain.find("<a href=\"https://localhost:" + std::to_string(tlsPort) + "/status.html\">"),
        std::string::npos)
        << plain;
    EXPECT_NE(box.logText().find(" tcp/" + std::to_string(box.port) + "\n"), std::string::npos);
}

TEST_F(TlsPort, TheWrongProtocolOnEitherPortIsOneLineAndAPromptClose) {
    Sandbox box(settings({"maxOpenConnections 1"}));
    ASSERT_TRUE(start(box)) << box.logText();
    // A peer that connects to the encrypted port and says nothing takes no
    // protocol slot while its handshake waits: the one slot stays free.
    Client silent(tlsPort, false);
    ASSERT_TRUE(silent.ok());
    {
        TlsClient c(tlsPort, ca());
        ASSERT_TRUE(c.ok()) << c.error;
        c.send("BSTP\n");
        EXPECT_EQ(c.reply().back(), "OK connected");
    }
    struct Row {
        bool toTlsPort;
        std::string sends;
        std::string logged;
    } rows[] = {
        {true, "BSTP\n", "on tls/" + std::to_string(tlsPort) + " failed: An unexpected TLS packet"},
        // The start of a ClientHello: a handshake record, version 3.1.
        {false, std::string("\x16\x03\x01\x00\x31\x01\x00\x00\x2d\x03\x03", 11),
         "TLS handshake from 127.0.0.1 on the plain port tcp/" + std::to_string(box.port)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.logged);
        int before = occurrences(box.logText(), row.logged);
        Client c(row.toTlsPort ? tlsPort : box.port, false);
        ASSERT_TRUE(c.ok());
        auto start = std::chrono::steady_clock::now();
        c.send(row.sends);
        std::string answer = c.line(30000);
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        // Nothing but the close (a TLS alert at most, never a line of text).
        EXPECT_TRUE(answer == "<eof>" || answer.find("OK") == std::string::npos) << answer;
        EXPECT_LT(seconds, 8) << "the close was not prompt";
        EXPECT_TRUE(e2e::waitUntil(
            [&] { return occurrences(box.logText(), row.logged) == before + 1; }, 60))
            << box.logText();
    }
    // None of them touched the protocol: no connects line, and the slot free.
    std::string connects = e2e::readFile(box.dir + "/log/connects");
    EXPECT_EQ(occurrences(connects, " tcp/"), 0) << connects;
    EXPECT_LE(occurrences(connects, " tls/"), 1) << connects;
    TlsClient after(tlsPort, ca());
    ASSERT_TRUE(after.ok()) << after.error;
    after.send("BSTP\n");
    EXPECT_EQ(after.reply().back(), "OK connected");
}

TEST_F(TlsPort, ARenewedCertificateIsUsedAfterSighupAndOpenConnectionsGoOn) {
    Sandbox box(settings());
    ASSERT_TRUE(start(box)) << box.logText();
    TlsClient running(tlsPort, ca());
    ASSERT_TRUE(running.ok()) << running.error;
    running.send("BSTP\n");
    ASSERT_EQ(running.reply().back(), "OK connected");

    // Renewed in place as a certificate robot does: new files moved over.
    for (const char *part : {".pem", ".key"}) {
        ASSERT_EQ(rename((certs + "/renewed" + part).c_str(), (certs + "/station" + part).c_str()),
                  0);
    }
    kill(box.pid, SIGHUP);
    EXPECT_TRUE(e2e::waitUntil(
        [&] { return occurrences(box.logText(), "TLS: certificate CN=renewed") == 1; }, 60))
        << box.logText();

    TlsClient renewed(tlsPort, certs + "/renewal.pem");
    ASSERT_TRUE(renewed.ok()) << renewed.error;
    renewed.send("BSTP\n");
    EXPECT_EQ(renewed.reply().back(), "OK connected");
    TlsClient old(tlsPort, ca());
    EXPECT_FALSE(old.ok()) << "the old certificate is still in use";
    EXPECT_NE(old.error.find("issuer is unknown"), std::string::npos) << old.error;
    // The connection made before goes on with the session it has.
    EXPECT_EQ(running.command("noop").back().rfind("OK", 0), 0u);

    // A file that went missing leaves the certificate in use as it was.
    ASSERT_EQ(unlink((certs + "/station.key").c_str()), 0);
    kill(box.pid, SIGHUP);
    EXPECT_TRUE(e2e::waitForText(box.outputPath(), "the certificate read before stays in use"))
        << box.logText();
    TlsClient still(tlsPort, certs + "/renewal.pem");
    EXPECT_TRUE(still.ok()) << still.error;
}

}  // namespace
