// The fixture of the DVD and the BD end-to-end tests, which differ only in
// the writer the sandbox makes and the discs put into it: a writer holding
// a blank disc of the kind given, a client that sees the tools' lines, and
// the disc's file systems read back with isoinfo.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "image_track.h"
#include "jobs_fixture.h"

namespace jobs {

class DiscE2E : public JobsE2E {
  protected:
    // writer: the sandbox's options for its writer (none: a DVD writer).
    explicit DiscE2E(Args writer) : writer_(std::move(writer)) {}

    std::unique_ptr<Client> startWith(const std::string &disc,
                                      const std::vector<std::string> &extra = {}) {
        start(extra, writer_);
        EXPECT_EQ(vd({"insert", "0,0,0", disc}), 0);
        auto c = connect();
        EXPECT_EQ(c->command("setShowMkisofs"), Lines{"OK "});
        return c;
    }
    // A job on the medium named; a new session has reset the options.
    Lines onMedium(Client &c, const std::string &medium, const std::string &job,
                   const Lines &before = {}) {
        EXPECT_EQ(c.command("setMedium " + medium), Lines{"OK "});
        for (const std::string &command : before) EXPECT_EQ(c.command(command), Lines{"OK "});
        return c.command(job);
    }
    // The burn leaves the disc in the open tray; the user pushes it back.
    void closeTray() { ASSERT_EQ(vd({"close", "0,0,0"}), 0); }

    // The index of the first line from `from` on that starts with prefix.
    static size_t find(const Lines &reply, const std::string &prefix, size_t from = 0) {
        for (size_t i = from; i < reply.size(); i++)
            if (startsWith(reply[i], prefix)) return i;
        return reply.size();
    }
    static size_t count(const Lines &reply, const std::string &line) {
        return (size_t)std::count(reply.begin(), reply.end(), line);
    }
    // The files of the file system of the session that starts at block
    // start ("0": the first), as isoinfo lists them.
    std::set<std::string> listing(const std::string &start = "0") {
        std::string text = isoinfo({"-R", "-T", start, "-f"}, disc());
        std::set<std::string> out;
        size_t from = 0;
        for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
            out.insert(text.substr(from, nl - from));
        return out;
    }
    // Every file below root is on the disc, in the session at start, as
    // it is in root.
    void expectFilesOn(const std::string &root, const std::string &start = "0") {
        for (auto &e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            std::string name = "/" + fs::relative(e.path(), root).string();
            EXPECT_TRUE(isoinfo({"-R", "-T", start, "-x", name}, disc()) ==
                        e2e::readFile(e.path().string()))
                << name << " in the session at " << start;
        }
    }

  private:
    Args writer_;
};

}  // namespace jobs
