// The daemon on both address families: IPv6 clients greeted, IPv4 peers of
// the dual-stack socket named as plain IPv4, and the setting that binds one
// address alone.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

using e2e::Client;
using e2e::Sandbox;

// Whether this machine has an IPv6 loopback to test on.
bool haveIPv6Loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in6 addr = {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // The port stays 0 from the zeroed struct, so the kernel picks a free one. A port already in
    // use therefore cannot make this fail, and a machine without ::1 does.
    bool ok = bind(fd, (struct sockaddr *)&addr, sizeof addr) == 0;
    close(fd);
    return ok;
}

// A connection to [::1]:port, -1 when refused.
int connectIPv6(int port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 addr = {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(port);
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads the greeting on fd up to its last line.
std::string greetingEnd(int fd) {
    Client c(0, false);
    // The client is built without using its own connection and then speaks over the given
    // descriptor, so the same code reads a greeting from an IPv4 or an IPv6 connection.
    c.fd = fd;
    c.send("BSTP\n");
    return c.reply(60000).back();
}

TEST(Network, BothFamiliesOnTheInheritedAndTheOwnSocket) {
    if (!haveIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    for (bool inherited : {true, false}) {
        SCOPED_TRACE(inherited ? "socket handed over" : "socket bound by the daemon");
        Sandbox box({"logLevel 2"});
        // Has to come before start(): the daemon then binds the port itself instead of taking over
        // the harness's socket.
        if (!inherited) box.listener.release();
        ASSERT_TRUE(box.start()) << box.logText();
        int v6 = connectIPv6(box.port);
        ASSERT_GE(v6, 0) << "no IPv6 connection to port " << box.port;
        EXPECT_EQ(greetingEnd(v6), "OK connected");
        Client v4(box.port);
        EXPECT_EQ(v4.reply(60000).back(), "OK connected");
        EXPECT_TRUE(e2e::waitForText(box.outputPath(), "peerName <::1>")) << box.logText();
        EXPECT_TRUE(e2e::waitForText(box.outputPath(), "peerName <127.0.0.1>")) << box.logText();
        // A dual-stack socket reports an IPv4 peer as ::ffff:127.0.0.1. The absence of that form
        // proves something only after the two waits above have seen both peers logged.
        EXPECT_EQ(box.logText().find("::ffff:"), std::string::npos) << box.logText();
    }
}

TEST(Network, ListenAddressBindsThatAddressAlone) {
    if (!haveIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    struct Case {
        const char *address;
        bool v4, v6;
    } cases[] = {
        {"127.0.0.1", true, false},
        {"::1", false, true},
        {"[::1]", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        Sandbox box({std::string("listenAddress ") + c.address});
        // A socket handed over is already bound, so the setting is tested on one the daemon binds
        // itself.
        box.listener.release();
        if (c.v4) {
            ASSERT_TRUE(box.start()) << box.logText();
        } else {
            // The harness's probe speaks IPv4: the IPv6 client waits itself.
            box.launch();
            ASSERT_TRUE(e2e::waitForText(box.outputPath(), "listening on port", 60))
                << box.logText();
        }
        int v6 = connectIPv6(box.port);
        EXPECT_EQ(v6 >= 0, c.v6);
        if (v6 >= 0) {
            EXPECT_EQ(greetingEnd(v6), "OK connected");
        }
        int v4 = Sandbox::connectTo(box.port);
        EXPECT_EQ(v4 >= 0, c.v4);
        if (v4 >= 0) {
            EXPECT_EQ(greetingEnd(v4), "OK connected");
        }
    }
}

TEST(Network, AnAddressThatIsNoneEndsStartUpWithItsName) {
    Sandbox box({"listenAddress not-an-address"});
    box.listener.release();
    EXPECT_FALSE(box.start());
    // A start that merely timed out would not satisfy this: the daemon must have ended by itself
    // with status 1.
    EXPECT_EQ(box.exitStatus, 1);
    EXPECT_NE(box.logText().find("listenAddress not-an-address is no IPv4 or IPv6 address"),
              std::string::npos)
        << box.logText();
}

}  // namespace
