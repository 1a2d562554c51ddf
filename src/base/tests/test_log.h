// A log of the test's own, writing to a temporary file and installed as the
// process-wide log for the duration of a test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <list>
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
        setTopics(topics);
        log.bindSettings(&this->level, &topicText, &dirText);
        log.open(false);
        Log::install(&log);
    }
    ~CapturedLog() {
        Log::install(nullptr);
        log.close();
        testutil::removeTree(dir);
    }
    // Threads of the test may be logging: the old topics stay until the end.
    void setTopics(const char *topics) {
        topicTexts.emplace_back(topics);
        topicText = topicTexts.back().c_str();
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

    // What the log reads while the test's threads may be logging.
    std::atomic<int> level;
    std::string dir;
    std::atomic<const char *> dirText;
    std::atomic<const char *> topicText;
    Log log;

  private:
    std::list<std::string> topicTexts;
};
