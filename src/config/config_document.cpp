// The configuration writes itself: as the initial file, in the form the
// parser reads back, and as the page that shows the settings in effect.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "config/config.h"

namespace {

class DocumentWriter {
  public:
    DocumentWriter(String &document, bool html) : doc(document), html(html) {}

    void heading(const char *title) {
        if (html) {
            doc + "<h2>" + title + "</h2>\n";
        } else {
            doc + title + "\n\n";
        }
    }

    void text(const char *name, const char *value) {
        if (html) {
            doc + name + " = ";
            escaped(value);
            doc + "<br>\n";
        } else {
            doc + name + " = " + value + "\n";
        }
    }
    void text(const char *name, String &value) {
        String copy(value);
        text(name, copy.c_str());
    }
    // A line that explains the settings after it.
    void note(const char *text) {
        if (html) {
            doc + "<p>";
            escaped(text);
            doc + "</p>\n";
        } else {
            doc + "# " + text + "\n";
        }
    }
    void flag(const char *name, bool value) { text(name, value ? "on" : "off"); }
    void number(const char *name, long long value) {
        String decimal;
        decimal + value;
        text(name, decimal);
    }
    void devices(const char *name, const DriveList &list) {
        String joined;
        for (int i = 0; i < list.count; i++) {
            if (i > 0) joined + ";";
            joined + list[i].device;
        }
        if (list.count == 0) joined + "auto";
        text(name, joined);
    }

  private:
    // The page shows the values as text, whatever characters they contain.
    void escaped(const char *value) {
        for (const char *p = value; *p; p++) {
            switch (*p) {
                case '&':
                    doc + "&amp;";
                    break;
                case '<':
                    doc + "&lt;";
                    break;
                case '>':
                    doc + "&gt;";
                    break;
                case '"':
                    doc + "&quot;";
                    break;
                default:
                    doc + *p;
            }
        }
    }

    String &doc;
    bool html;
};

// Writes all of text or throws; a short write must not pass for a created file.
bool writeAll(int fd, const char *text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        length -= (size_t)n;
    }
    return true;
}

void writeTextFile(const char *path, String &content) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw new Exception("can't create %s", path);
    const char *text = content.c_str();
    bool ok = writeAll(fd, text, strlen(text));
    if (close(fd) != 0) ok = false;
    if (!ok) throw new Exception("can't create %s", path);
}

}  // namespace

void Config::writeDocument(String &document, bool html) {
    DocumentWriter w(document, html);

    w.heading("# 1. Features");
    w.flag("audioCDSupport", workingBoolean("audioCDSupport"));
    w.flag("burnProof", burnProof);
    w.flag("cdrdao", workingBoolean("cdrdao"));
    w.flag("copySupport", copySupport);
    w.flag("imageOnTheFly", imageOnTheFly);
    w.flag("laser", laser);
    w.flag("MP3decoding", MP3decoding);
    w.flag("simulation", workingBoolean("simulation"));
    w.flag("verify", verify);

    w.heading("# 2. Server");
    // The page is public: the account the server runs as stays off it.
    if (!html) {
        w.text("group", group);
        w.text("user", user);
    }
    w.number("portNo", workingInt("portNo"));
    w.number("statusPortNo", statusPortNo);
    w.number("maxOpenConnections", maxOpenConnections);
    if (maxConnectionsPerPeer > 0) {
        w.number("maxConnectionsPerPeer", maxConnectionsPerPeer);
    } else {
        w.text("maxConnectionsPerPeer", "none");
    }
    w.note("tlsPort: the encrypted port (TLS first, then all the plain port offers), 0 for");
    w.note("none; tlsCertificateFile and tlsKeyFile: its certificate (PEM, the chain after");
    w.note("it) and key, read again on SIGHUP; tlsURL: where the plain pages point browsers.");
    w.number("tlsPort", getActiveInt("tlsPort"));
    // Empty texts stay out: the file then keeps asking for no TLS.
    for (const char *name : {"tlsCertificateFile", "tlsKeyFile", "tlsURL"}) {
        const char *value = getActiveText(name);
        if (value != nullptr && *value != 0) w.text(name, value);
    }
    w.number("firstCommandTimeout", firstCommandTimeout);
    w.number("idleTimeout", idleTimeout);

    w.heading("# 3. Directories");
    w.text("exportDir", workingText("exportDir"));
    w.text("homeDir", homeDir);
    w.text("logDir", logDir);
    w.text("spoolDir", spoolDir);

    w.heading("# 4. Cache");
    w.number("maxMBytesInSpoolDir", maxMBytesInSpoolDir);
    w.number("maxMBytesPerSession", maxMBytesPerSession);
    // Written as auto even when a reload computed a number, so that the
    // file keeps asking for the computation.
    w.text("maxOpenSessions", "auto");
    w.number("reservedMBytes", reservedMBytes);

    w.heading("# 5. CD-ROM(s) and CD-writer(s)");
    w.note("CDROMs and CDwriters: auto, or drives separated by ';', each named by");
    w.note("bus,target,lun (0,6,0) or by its device file (/dev/sr0), which is then");
    w.note("also its raw device.");
    w.devices("CDROMs", readers);
    w.devices("CDwriters", writers);
    w.number("defaultSpeed", defaultSpeed);
    w.number("maxSpeed", maxSpeed);
    w.text("rawDeviceFormat", rawDeviceFormat);

    w.heading("# 6. Programs");
    w.text("cdrdaoPath", workingText("cdrdaoPath"));
    w.text("cdrecordPath", workingText("cdrecordPath"));
    if (workingBoolean("DVDSupport")) {
        w.text("DVDplusRW_formatPath", workingText("DVDplusRW_formatPath"));
        w.text("growisofsPath", workingText("growisofsPath"));
    }
    w.text("mkisofsPath", workingText("mkisofsPath"));
    w.text("mpg123Path", workingText("mpg123Path"));
    w.text("ogg123Path", workingText("ogg123Path"));
    w.text("soxPath", workingText("soxPath"));

    w.heading("# 7. Options");
    w.flag("anonymousUse", anonymousUse);
    w.text("cdrecordArgs", cdrecordArgs);
    w.text("#debug", "Process,Server::noDisc()");
    w.text("#defaultFilesDir", "/etc/BSTserver/default_files");
    w.flag("ejectOnDone", ejectOnDone);
    w.flag("ejectOnReservation", ejectOnReservation);
    if (eMailOnError != nullptr) {
        w.text("eMailOnError", eMailOnError);
    } else {
        w.text("#eMailOnError", "cdadmin@example.com");
    }
    w.number("logLevel", logLevel);
    if (logoURL != nullptr) {
        w.text("logoURL", logoURL);
    } else {
        w.text("#logoURL", "http://www.example.com/images/logo.png");
    }
    w.number("maxCopies", maxCopies);
    w.text("organization", organization);
    w.flag("removeSessions", removeSessions);
    w.flag("showUsers", showUsers);
    w.number("waitForCD", waitForCD);
}

void Config::createConfigFile() {
    int fd = open(configPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw new Exception("can't create configFile %s", configPath.c_str());
    String document;
    document + "# Configuration of BSTserver\n" + "# See config.html for details\n\n";
    try {
        writeDocument(document, false);
    } catch (Exception *e) {
        close(fd);
        throw e;
    }
    const char *text = document.c_str();
    bool ok = writeAll(fd, text, strlen(text));
    if (close(fd) != 0) ok = false;
    if (!ok) throw new Exception("can't create configFile %s", configPath.c_str());
}

String *Config::configPage() {
    auto page = std::make_unique<String>();
    *page + "<html>\n" + "<head><title>Configuration of BSTserver</title></head>" + "<body>\n\n" +
        "<h1># Configuration of BSTserver</h1>\n\n";
    writeDocument(*page, true);
    *page + "</body>\n" + "</html>\n";
    return page.release();
}

void Config::createGreeting() {
    String content;
    content + "Welcome to BSTserver.\n" + "\n" + "This is the contents of " + greetingPath.c_str() +
        ".\n";
    writeTextFile(greetingPath.c_str(), content);
}

void Config::createWaitForCD() {
    String content;
    content +
        "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
        "minutes.\n" +
        "Please insert a CD-R(W) and wait until it is ejected!\n" + "\n" +
        "This is the contents of " + waitForCDPath.c_str() + ".\n";
    writeTextFile(waitForCDPath.c_str(), content);
}
