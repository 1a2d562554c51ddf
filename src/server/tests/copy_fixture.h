// What the verify and the named-drives end-to-end tests share: a session
// uploaded and burnt with verification, a master image made of a tree,
// and a copy job played through as the user at the station plays it.
#pragma once

#include <string>

#include "image_track.h"
#include "jobs_fixture.h"

namespace jobs {

class CopyE2E : public JobsE2E {
  protected:
    // Uploads root as a session and burns it (with command) verified.
    Lines burnVerified(Client &c, const std::string &root,
                       const std::string &command = "burnSession") {
        upload(c, root);
        EXPECT_EQ(c.command("setVerify"), Lines{"OK "});
        return c.command(command);
    }
    // An ISO image of root, as a master to copy from.
    std::string makeImage(const std::string &root, const std::string &name = "master.iso") {
        std::string image = box->dir + "/" + name;
        EXPECT_TRUE(makeImageOf(root, image));
        return image;
    }
    // Runs burnCopy, playing the user who puts the master into the reader
    // (insertMaster: the vdrive command) when the job asks for it and,
    // when the writer is reserved, a blank disc into the writer
    // (insertBlank; none when empty).
    Lines copy(Client &c, const Args &insertMaster, const Args &insertBlank = {}) {
        c.send("burnCopy\n");
        Lines reply;
        for (;;) {
            std::string l = c.line();
            reply.push_back(l);
            if (l == "INFO Please insert the master CD into the CD-ROM drive No. 1!") {
                EXPECT_EQ(vd(insertMaster), 0) << lastVd;
            }
            if (l == "HINT writer reserved" && !insertBlank.empty()) {
                EXPECT_EQ(vd(insertBlank), 0) << lastVd;
            }
            if (startsWith(l, "OK ") || startsWith(l, "ERR ") || l == "<timeout>") break;
        }
        return reply;
    }
    // The writer's disc begins with the image.
    void expectCopied(const std::string &image) {
        std::string written = e2e::readFile(disc());
        std::string data = e2e::readFile(image);
        ASSERT_GE(written.size(), data.size());
        EXPECT_TRUE(written.compare(0, data.size(), data) == 0);
    }
};

}  // namespace jobs
