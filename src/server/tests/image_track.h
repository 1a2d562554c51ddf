// An ISO image of a tree, as a master to copy from or an image track to
// burn, and its upload as a session's only track: what the verify, the
// named-drives, the DVD and the BD end-to-end tests share of images.
#pragma once

#include <string>

#include "jobs_fixture.h"

namespace jobs {

// Makes the image of root at image, as genisoimage makes a master; false
// when it fails.
inline bool makeImageOf(const std::string &root, const std::string &image) {
    return runTo({"genisoimage", "-quiet", "-R", "-J", "-o", image, root}, "/dev/null") == 0;
}

// Opens a session and uploads the image file as its only track.
inline void uploadImage(Client &c, const std::string &image) {
    ASSERT_EQ(c.command("newSession"), Lines{"OK "});
    std::string data = e2e::readFile(image);
    c.send("putTrack iso " + std::to_string(data.size()) + "\n");
    c.send(data);
    ASSERT_EQ(c.reply(), Lines{"OK file stored"});
}

}  // namespace jobs
