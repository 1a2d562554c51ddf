// A spool of the test's own: configuration, shared objects, and protocol
// connections on socket pairs that own the sessions.
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/tests/test_log.h"
#include "base/tests/test_util.h"
#include "config/config.h"
#include "server/context.h"
#include "server/server.h"
#include "store/session.h"
#include "store/store.h"

namespace storetest {

// The bytes of an upload followed by what the client sends next.
struct Input {
    // The stream reads straight from the member's buffer, not from the caller's text, so the
    // object must outlive every reader of the stream.
    explicit Input(const std::string &text) : data(text) {
        stream = fmemopen(data.data(), data.size(), "r");
    }
    ~Input() { fclose(stream); }
    // Starts where the code under test stopped reading: after it takes 4 bytes of "datanext", this
    // returns "next". A second call returns nothing.
    std::string rest() {
        std::string out;
        // An int, so that a 0xFF byte in the data is not taken for EOF.
        int c;
        while ((c = fgetc(stream)) != EOF) out += (char)c;
        return out;
    }
    std::string data;
    FILE *stream;
};

// A file that cannot be opened reads as an empty string; use exists() to tell the two apart.
inline std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeAll(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// lstat does not follow links, so a dangling symlink still counts as existing.
inline bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline void removeAll(const std::string &path) {
    testutil::removeTree(path);
}

using testutil::thrownMessage;

// One protocol connection; the test keeps the other end and drains it.
struct Connection {
    Connection(ServerContext &context) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        peer = sv[1];
        server.reset(new Server(sv[0], context));
    }
    // The server goes while its peer is still open, so its destructor never meets a closed far
    // end.
    ~Connection() {
        server.reset();
        close(peer);
    }
    std::unique_ptr<Server> server;
    int peer;
};

class StoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = testutil::makeTempDir("bststore");
        spool = dir + "/spool";
        mkdir(spool.c_str(), 0700);
    }
    // Takes things down in reverse order of construction, users before what they were built from.
    // Sessions must already be gone. Resetting empty pointers does nothing, so a test may call
    // TearDown() and SetUp() itself to start afresh.
    void TearDown() override {
        connections.clear();
        store.reset();
        context.reset();
        config.reset();
        removeAll(dir);
    }
    // Settings beyond the spool and the log; the store is made afterwards.
    void configure(const std::string &extra = "") {
        writeAll(dir + "/config", "logDir " + dir + "/log\nspoolDir " + spool +
                                      "\nmaxOpenSessions 4\nreservedMBytes 0\n" + extra);
        config.reset(new Config((dir + "/config").c_str()));
        context.reset(new ServerContext(*config));
    }
    // Needs configure() first. Sessions meant to be found at start-up must be on disk by now.
    void makeStore() { store.reset(new Store(*config, context->writerStatus)); }
    Server &connect() {
        // Held by pointer, so the returned reference survives growth of the vector.
        connections.emplace_back(new Connection(*context));
        return *connections.back()->server;
    }
    // A finished session directory as an earlier run left it.
    void oldSession(const std::string &name, const std::string &info, time_t mtime = 0) {
        std::string path = spool + "/" + name;
        mkdir(path.c_str(), 0700);
        writeAll(path + "/BSTserver.info", info);
        // Set last, because creating the info file updates the directory's time. Adding entries
        // later moves it to the present again; 0 leaves the current time.
        if (mtime > 0) {
            struct utimbuf t = {mtime, mtime};
            utime(path.c_str(), &t);
        }
    }
    // Each call uses a fresh connection, which stays until TearDown() even after the session is
    // released.
    std::unique_ptr<Session> open(const char *owner, const char *project, bool isNew = true) {
        return std::unique_ptr<Session>(store->createSession(connect(), owner, project, isNew));
    }

    CapturedLog log{4};
    std::string dir, spool;
    std::unique_ptr<Config> config;
    std::unique_ptr<ServerContext> context;
    std::unique_ptr<Store> store;
    std::vector<std::unique_ptr<Connection>> connections;
};

}  // namespace storetest
