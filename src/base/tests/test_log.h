// A log of the test's own, writing to a temporary file and installed as the
// process-wide log for the duration of a test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/tests/test_util.h"

class CapturedLog {
  public:
    explicit CapturedLog(int level = 1, const char *topics = "") : level(level) {
        dir = testutil::makeTempDir("bstlog");
        dirText = dir.data();
        topicText = strdup(topics);
        log.bindSettings(&this->level, &topicText, &dirText);
        log.open(false);
        Log::install(&log);
    }
    ~CapturedLog() {
        Log::install(nullptr);
        log.close();
        testutil::removeTree(dir);
        free(topicText);
    }
    void setTopics(const char *topics) {
        free(topicText);
        topicText = strdup(topics);
    }
    std::vector<std::string> lines() const {
        std::ifstream in(dir + "/log");
        std::vector<std::string> out;
        std::string l;
        while (std::getline(in, l)) out.push_back(l);
        return out;
    }
    // The message part of a line: after "HHMMSS Tnnnnn Lx ".
    static std::string message(const std::string &line) {
        size_t p = line.find(" L");
        if (p == std::string::npos) return line;
        size_t sp = line.find(' ', p + 1);
        return sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (auto &l : lines()) out.push_back(message(l));
        return out;
    }
    std::string text() const {
        std::ifstream in(dir + "/log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    int level;
    std::string dir;
    char *dirText;
    char *topicText;
    Log log;
};
