// A state directory of the emulator's own, its drives made by the test's
// vdrive commands, and the stand-ins run on it: the fixture of the tests
// of the stand-ins, which differ in the drives and discs they start with.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "run.h"

namespace vdrive::test {

using Commands = std::vector<std::vector<std::string>>;

class EmulatorFixture : public ::testing::Test {
  protected:
    // setup: the vdrive commands that make the drives and put discs in;
    // env: added to the stand-ins' environment.
    explicit EmulatorFixture(Commands setup, std::map<std::string, std::string> env = {})
        : setup_(std::move(setup)), env_(std::move(env)) {}

    void SetUp() override {
        opt.env = env_;
        opt.env["VDRIVE_DIR"] = state();
        for (const std::vector<std::string> &command : setup_) {
            Result r = vd(command);
            ASSERT_EQ(r.status, 0) << command.front() << ": " << r.output;
        }
    }
    std::string state() const { return tmp.path() + "/state"; }
    std::string raw() const { return state() + "/dev/scd0"; }
    std::string disc() const { return state() + "/media/0,0,0.img"; }
    Result vd(std::vector<std::string> args) {
        args.insert(args.begin(), {vdriveBin(), "--dir", state()});
        return run(args);
    }
    Result tool(const char *name, std::vector<std::string> args) {
        args.insert(args.begin(), std::string(BST_BINARY_DIR) + "/libexec/vdrive/" + name);
        return run(args, opt);
    }
    std::string status() { return vd({"status", "0,0,0"}).output; }
    // A directory of one file, NAME/NAME.txt.
    std::string tree(const std::string &name) {
        std::string dir = tmp.path() + "/" + name;
        std::filesystem::create_directories(dir);
        writeFile(dir + "/" + name + ".txt", "file of " + name + "\n");
        return dir;
    }
    // The files of the file system whose volume descriptors are at block
    // 16 after start (negative: where isoinfo looks by itself).
    std::string files(long long start = -1) {
        std::vector<std::string> args = {"isoinfo", "-i", disc()};
        if (start >= 0) args.insert(args.end(), {"-T", std::to_string(start)});
        args.insert(args.end(), {"-R", "-f"});
        return run(args).output;
    }
    static bool has(const std::string &output, const std::string &text) {
        return output.find(text) != std::string::npos;
    }
    static bool has(const Result &r, const std::string &text) { return has(r.output, text); }

    TempDir tmp;
    RunOptions opt;

  private:
    Commands setup_;
    std::map<std::string, std::string> env_;
};

// The DVD and BD tools' tests run them in the C locale.
inline const std::map<std::string, std::string> kCLocale = {{"LC_ALL", "C"}};

}  // namespace vdrive::test
