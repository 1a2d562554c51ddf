// What the driver tests share: a configuration of their own in a temporary
// directory with one writer and one reader, stand-in tools written as shell
// scripts, and a sink that records every line together with the writer's
// record at that moment.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/queue.h"
#include "base/tests/test_log.h"
#include "base/tests/test_util.h"
#include "base/tests/tool_noise.h"
#include "burn/medium.h"
#include "burn/options.h"
#include "burn/recorder.h"
#include "burn/sink.h"
#include "config/config.h"

struct SentLine {
    std::string tag;
    std::string text;
    int state;
    int percentDone;
    int fifo;
};

class RecordingSink : public LineSink {
  public:
    RecordingSink(const WriterStatus &writer, std::string logDir)
        : writer(writer), logDir(std::move(logDir)) {}
    void toClient(const char *tag, const char *text) override {
        lines.push_back(
            {tag, text, writer.state.load(), writer.percentDone.load(), writer.fifo.load()});
    }
    void childLogPath(char *buffer, size_t size) override {
        snprintf(buffer, size, "%s/child.%03d", logDir.c_str(), ++children);
    }
    std::vector<std::string> texts(const std::string &tag) const {
        std::vector<std::string> out;
        for (const SentLine &l : lines)
            if (l.tag == tag) out.push_back(l.text);
        return out;
    }
    bool has(const std::string &tag, const std::string &text) const {
        for (const SentLine &l : lines)
            if (l.tag == tag && l.text == text) return true;
        return false;
    }

    std::vector<SentLine> lines;
    int children = 0;

  private:
    const WriterStatus &writer;
    std::string logDir;
};

// Public, so that the cases of a table can set what they vary.
class BurnFixture : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_FALSE(tmp.path.empty());
        for (const char *d : {"etc", "log", "spool", "tools", "dev", "session"})
            mkdir((tmp / d).c_str(), 0755);
        write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
        write("etc/group", "root:x:0:\n");
        settings["CDwriters"] = "0,0,0";
        settings["CDROMs"] = "0,1,0";
        settings["logDir"] = tmp / "log";
        settings["spoolDir"] = tmp / "spool";
        settings["defaultFilesDir"] = tmp / "defaults";
        settings["organization"] = "Test Lab";
        settings["imageOnTheFly"] = "false";
        settings["cdrecordPath"] = tool("cdrecord", "exit 0\n");
        settings["mkisofsPath"] = tool("mkisofs", "exit 0\n");
        settings["setSchedulerPath"] = tool("setScheduler", "exit 0\n");
        source.tracks = {tmp / "session"};
        source.userName = "alice";
    }

    std::string write(const std::string &name, const std::string &content) {
        std::ofstream out(tmp / name, std::ios::binary | std::ios::trunc);
        out << content;
        return tmp / name;
    }
    // A stand-in program: a shell script with the given body.
    std::string tool(const std::string &name, const std::string &body) {
        std::string path = write("tools/" + name, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    // A stand-in that prints a recorded output exactly, byte for byte, and
    // exits with the given status.
    std::string recordedTool(const std::string &name, const std::string &output, int status = 0,
                             bool toStderr = false) {
        std::string data = write("tools/" + name + ".out", output);
        return tool(name, "cat '" + data + "'" + (toStderr ? " >&2" : "") + "\nexit " +
                              std::to_string(status) + "\n");
    }

    // A stand-in that prints one of the noisy forms of a recorded output.
    std::string noisyTool(const std::string &name, const testutil::NoisyForm &form,
                          int status = 0) {
        std::string out = write("tools/" + name + ".out", form.out);
        std::string err = write("tools/" + name + ".err", form.err);
        return tool(name, testutil::noisyScript(out, err, status));
    }

    // The configuration from the settings, with the device files the reload
    // would have found.
    Config &config() {
        if (!cfg) {
            std::string text;
            for (const auto &[key, value] : settings) text += key + " " + value + "\n";
            write("etc/config", text);
            cfg =
                std::make_unique<Config>((tmp / "etc/config").c_str(), (tmp / "etc/passwd").c_str(),
                                         (tmp / "etc/group").c_str());
            cfg->update([&](ConfigSettings &s) {
                cfg->setText(s.writers[0].rawDevice,
                             rawWriter.empty() ? (tmp / "dev/scd0").c_str() : rawWriter.c_str());
                cfg->setText(s.readers[0].rawDevice,
                             rawReader.empty() ? (tmp / "dev/scd1").c_str() : rawReader.c_str());
                cfg->setText(s.writers[0].imageFile, imageFile().c_str());
            });
        }
        return *cfg;
    }
    std::string imageFile() const { return tmp / "spool/cdimage0.iso"; }

    Recorder &recorder() {
        if (!rec) rec = std::make_unique<Recorder>(config(), 0, writer, medium, sink);
        return *rec;
    }

    // The lines of a file a stand-in wrote (its arguments, one a line).
    static std::vector<std::string> fileLines(const std::string &path) {
        std::vector<std::string> out;
        std::string all = testutil::readFile(path);
        size_t start = 0;
        for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(all.substr(start, nl - start));
        return out;
    }
    // A fresh configuration, recorder, options and medium for the next case
    // of a table, and the record of the stand-ins' runs (written) gone.
    void freshRun(const std::string &written) {
        cfg.reset();
        rec.reset();
        sink.lines.clear();
        options = BurnOptions();
        medium = MediumState();
        unlink(written.c_str());
    }

    testutil::TempDir tmp{"bstburn"};
    CapturedLog log{4};
    std::map<std::string, std::string> settings;
    std::string rawWriter, rawReader;
    WriterStatus writer;
    MediumState medium;
    RecordingSink sink{writer, tmp / "log"};
    BurnOptions options;
    BurnSource source;
    std::unique_ptr<Config> cfg;
    std::unique_ptr<Recorder> rec;
};
