// A machine for the reload to check: home, log and spool directories, raw
// devices, and stand-in tools (shell scripts that print chosen outputs) in a
// temporary directory, with a configuration that names all of them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "config_fixture.h"

// One way a stand-in answers: its arguments as "$*", what it prints
// (standard output) and its exit status.
struct Reply {
    // Compared with "$*" inside single quotes, so it matches literally and as a whole: "dev=0,0,0
    // -inq" stands for two arguments joined by one blank.
    std::string args;
    std::string output;
    int status = 0;
};

// Slot 0 holds a drive whose model says writer, slot 1 a reader, and the "*" of slot 2 an empty
// place that must not count as a drive.
inline const std::string kScanbus =
    "scsibus0:\n"
    "\t0,0,0\t  0) 'VDRIVE  ' 'CD-RW VD-5232   ' '1.00' Removable CD-ROM\n"
    "\t0,1,0\t  1) 'VDRIVE  ' 'DVD-ROM VD-16   ' '1.00' Removable CD-ROM\n"
    "\t0,2,0\t  2) *\n";

// The reload builds a writer's model from three of these fields: the vendor without padding, the
// first word of the identification and the revision, here "VDRIVE CD-RW 1.00".
inline const std::string kInquiry =
    "Device type    : Removable CD-ROM\n"
    "Version        : 0\n"
    "Response Format: 2\n"
    "Capabilities   : \n"
    "Vendor_info    : 'VDRIVE  '\n"
    "Identification : 'CD-RW VD-5232   '\n"
    "Revision       : '1.00'\n"
    "Device seems to be: Generic mmc CD-RW.\n";

// Tests pick these replies by index and through back(), so the order matters: version, help, bus
// scan, inquiry. There is no answer to --devices, which makes automatic detection fall back to the
// bus scan unless a test adds one.
inline const std::vector<Reply> kCdrecord = {
    {"-version",
     "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \n"
     "Wodim 1.1.11\n"},
    {"-help",
     "Usage: wodim [options] track1...trackn\n"
     "\t-version\tprint version information and exit\n"
     "\tgracetime=#\tset the grace time before starting to write to #.\n"},
    {"-scanbus", kScanbus},
    {"dev=0,0,0 -inq", kInquiry},
};

class ReloadFixture : public ConfigFixture {
  protected:
    // The base SetUp has to come first, because all that follows writes below its directory.
    void SetUp() override {
        ConfigFixture::SetUp();
        // Other accounts must be able to pass through the directory, since some tests check or run
        // the reload as a user that does not own it.
        chmod(dir.c_str(), 0755);
        myUid = (int)geteuid();
        myGid = (int)getegid();
        std::string passwd =
            "root:x:0:0:root:/root:/bin/bash\n"
            "cdwriter:x:123:456:CD writer:/home/BSTserver:/bin/false\n"
            "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
        std::string groups = "root:x:0:\ncdwriter:x:456:\nnogroup:x:65534:\n";
        // An entry is added for the running account only if its number is not root's or nobody's.
        // Uid 1000 with gid 1000 gives "me:x:1000:1000::/:/bin/sh".
        if (myUid != 0 && myUid != 65534) {
            passwd +=
                "me:x:" + std::to_string(myUid) + ":" + std::to_string(myGid) + "::/:/bin/sh\n";
        }
        if (myGid != 0 && myGid != 65534) groups += "mygroup:x:" + std::to_string(myGid) + ":\n";
        writeFile("passwd", passwd);
        writeFile("group", groups);
        // The names follow the entries written above, so the configured user and group resolve to
        // the ids of this process and the reload has no reason to ask for a restart as root.
        myUser = myUid == 0 ? "root" : myUid == 65534 ? "nobody" : "me";
        myGroup = myGid == 0 ? "root" : myGid == 65534 ? "nogroup" : "mygroup";

        for (const char *d : {"etc", "home", "log", "spool", "tools", "dev"}) {
            mkdir(path(d).c_str(), 0755);
        }
        // Empty plain files are enough as raw devices: the checks look at existence and
        // permissions. The numbers match the first two places of the bus scan.
        writeFile("dev/scd0", "");
        writeFile("dev/scd1", "");

        tool("cdrecord", kCdrecord);
        tool("mkisofs", {{"-version", "genisoimage 1.1.11 (Linux)\n"}});
        tool("growisofs", {{"--version",
                            "* growisofs by <appro@fy.chalmers.se>, version 7.1,\n"
                            "  front-ending to genisoimage: genisoimage 1.1.11 (Linux)\n"}});
        // With no replies the script keeps its fallback alone, so any call would end with status
        // 99. The same holds for setScheduler and BSTverify below.
        tool("dvd+rw-format", {});
        tool("mpg123", {{"--longhelp",
                         "High Performance MPEG 1.0/2.0/2.5 Audio Player for Layers 1, 2 and 3\n"
                         "\tversion 1.31.2; written and copyright by Michael Hipp and others\n"}});
        tool("ogg123", {{"--version", "ogg123 from vorbis-tools 1.4.2\n"}});
        tool("sox",
             {{"-h", "sox:      SoX v14.4.2\n\nUsage summary: [gopts] [[fopts] infile]...\n"}});
        tool("setScheduler", {});
        tool("BSTverify", {});

        settings = {
            {"user", myUser},
            {"group", myGroup},
            {"homeDir", path("home")},
            {"logDir", path("log")},
            {"spoolDir", path("spool")},
            {"exportDir", path("etc")},
            {"cdrecordPath", path("tools/cdrecord")},
            {"mkisofsPath", path("tools/mkisofs")},
            {"growisofsPath", path("tools/growisofs")},
            {"DVDplusRW_formatPath", path("tools/dvd+rw-format")},
            {"mpg123Path", path("tools/mpg123")},
            {"ogg123Path", path("tools/ogg123")},
            {"soxPath", path("tools/sox")},
            {"setSchedulerPath", path("tools/setScheduler")},
            {"verifyPath", path("tools/BSTverify")},
            {"rawDeviceFormat", path("dev/scd%d")},
        };
    }

    // Writes a stand-in that answers the given argument lists and fails
    // loudly on any other.
    void tool(const std::string &name, const std::vector<Reply> &replies, mode_t mode = 0755) {
        // Each reply becomes one branch, for example '-h') cat '<dir>/tools/.sox.0'; exit 0 ;; for
        // sox. The output lies in a file of its own, so quotes and backslashes in it need no
        // escaping. The path is absolute, so a renamed or copied script still finds its answers.
        std::string script = "#!/bin/sh\ncase \"$*\" in\n";
        for (size_t i = 0; i < replies.size(); i++) {
            std::string out = "tools/." + name + "." + std::to_string(i);
            writeFile(out, replies[i].output);
            script += "'" + replies[i].args + "') cat '" + path(out) + "'; exit " +
                      std::to_string(replies[i].status) + " ;;\n";
        }
        script += "esac\necho \"unexpected arguments: $*\"\nexit 99\n";
        writeFile("tools/" + name, script);
        // Set explicitly, because a freshly written file is not executable and the mode should not
        // depend on the umask.
        chmod(path("tools/" + name).c_str(), mode);
    }

    // The map yields its keys in sorted order, so the line number of a setting in the file depends
    // on which other keys are present.
    std::string configText() const {
        std::string text;
        for (const auto &[key, value] : settings) {
            if (!value.empty()) text += key + " " + value + "\n";
        }
        return text;
    }

    // A Config built from the settings (an empty value leaves the key out)
    // and reloaded once.
    std::unique_ptr<Config> reloaded() {
        auto c = load(configText(), "etc/config");
        c->reload();
        return c;
    }

    // An empty result means either no pending error or an error without a hint, so tests compare
    // the message as well. The text is copied into the returned std::string before the local
    // String goes away.
    static std::string hint(const Config &c) {
        if (c.pendingError() == nullptr) return "";
        String text(c.pendingError()->hint);
        return text.c_str();
    }

    // Compares whole messages, not parts of them.
    bool logged(const std::string &message) const {
        for (const std::string &m : log.messages()) {
            if (m == message) return true;
        }
        return false;
    }

    // Configuration key to value, both as text. An assignment replaces the default from SetUp or
    // adds a key that it does not set.
    std::map<std::string, std::string> settings;
    int myUid = 0;
    int myGid = 0;
    std::string myUser;
    std::string myGroup;
};
