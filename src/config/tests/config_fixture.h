// A temporary configuration directory with its own account databases, and a
// captured log, for tests that construct their own Config.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/tests/test_log.h"
#include "base/tests/test_util.h"
#include "config/config.h"

class ConfigFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = testutil::makeTempDir("bstconfig", reach);
        const char *home = getenv("HOME");
        savedHome = home ? home : "";
        hadHome = home != nullptr;
        writeFile("passwd",
                  "root:x:0:0:root:/root:/bin/bash\n"
                  "cdwriter:x:123:456:CD writer:/home/BSTserver:/bin/false\n"
                  "tester:x:1000:1000::/home/tester:/bin/sh\n");
        writeFile("group",
                  "root:x:0:\n"
                  "cdwriter:x:456:\n"
                  "testers:x:1000:tester\n");
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        // Loading a homeDir line sets HOME for the whole process.
        if (hadHome) {
            setenv("HOME", savedHome.c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    void writeFile(const std::string &name, const std::string &content) {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string readFile(const std::string &name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::unique_ptr<Config> configAt(const std::string &file) {
        return std::make_unique<Config>(file.c_str(), path("passwd").c_str(),
                                        path("group").c_str());
    }
    // A Config loaded from the given file content in the temporary directory.
    std::unique_ptr<Config> load(const std::string &content, const std::string &name = "config") {
        writeFile(name, content);
        return configAt(path(name));
    }

    static std::string pending(const Config &c) {
        if (c.pendingError() == nullptr) return "";
        String text(c.pendingError()->message);
        return text.c_str();
    }
    // The pending error expected for a bad line.
    std::string errorText(int line, const std::string &pair, const std::string &message,
                          const std::string &name = "config") const {
        return "error in " + path(name) + ": line " + std::to_string(line) + ": \"" + pair +
               "\": " + message;
    }

    CapturedLog log{1};
    // A test that works in dir as another account sets this before SetUp.
    testutil::Reach reach = testutil::Reach::owner;
    std::string dir;
    std::string savedHome;
    bool hadHome = false;
};
