// The documents written from a configuration snapshot: the initial file, in
// the form the parser reads back, the page that shows the settings in effect,
// and the greeting and waitForCD texts a new station starts with.
#include "config/config_document.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "config/config.h"

namespace {

// Formats headings, notes and name-value lines in one of two forms, chosen once by html, and adds
// them to the end of the caller's String, which it holds by reference and which must outlive it.
// Flags, numbers and drive lists are all turned into text first and end in text(name, value), so
// the line syntax and the escaping live in one place.
class DocumentWriter {
  public:
    DocumentWriter(String &document, bool html) : doc(document), html(html) {}

    // The titles passed in begin with '#', so in the file form splitConfigLine takes the heading
    // for a comment and skips it.
    void heading(const char *title) {
        if (html) {
            doc + "<h2>" + title + "</h2>\n";
        } else {
            doc + title + "\n\n";
        }
    }

    // In the file form this must stay a single line that splitConfigLine can take apart: the value
    // is written raw, so a newline in it would end the setting early. On the page only the value
    // is escaped; names are literals from this file.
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
        // One call makes one line. In the file form the leading '#' covers just that line, so a
        // longer explanation needs a call per line, as the tlsPort notes do.
        if (html) {
            doc + "<p>";
            escaped(text);
            doc + "</p>\n";
        } else {
            doc + "# " + text + "\n";
        }
    }
    // Both words are among those parseBoolean accepts, so a written flag reads back as the same
    // value.
    void flag(const char *name, bool value) { text(name, value ? "on" : "off"); }
    void number(const char *name, long long value) {
        String decimal;
        decimal + value;
        text(name, decimal);
    }
    // Joins the device names with ';' because a comma already separates bus, target and lun: two
    // drives give "0,6,0;/dev/sr1".
    void devices(const char *name, const DriveList &list) {
        String joined;
        for (int i = 0; i < list.count; i++) {
            if (i > 0) joined + ";";
            joined + list[i].device;
        }
        // An empty list would leave an empty value; "auto" is the word the notes above these
        // settings explain.
        if (list.count == 0) joined + "auto";
        text(name, joined);
    }

  private:
    // The page shows the values as text, whatever characters they contain.
    void escaped(const char *value) {
        // Goes through the value one character at a time up to its terminating NUL, so it must not
        // be null. Each character is replaced at most once, which keeps the '&' of a replacement
        // from being escaped again.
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
    // Each round advances past what write accepted: of 10 bytes with 6 taken, the next call gets
    // the remaining 4. Failure is reported as false and turned into an exception by the callers,
    // which still have to close fd. A length of 0 succeeds at once.
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        // A signal arrived before anything was written, so the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, since repeating a write that makes no progress could loop
        // forever.
        if (n <= 0) return false;
        text += n;
        length -= (size_t)n;
    }
    return true;
}

// Replaces whatever stood at path. The descriptor is closed before the result is judged, so a
// failed write does not leak it.
void writeTextFile(const char *path, String &content) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw new Exception("can't create %s", path);
    const char *text = content.c_str();
    bool ok = writeAll(fd, text, strlen(text));
    // Some file systems report a delayed write error only on close, so its result counts as well.
    if (close(fd) != 0) ok = false;
    if (!ok) throw new Exception("can't create %s", path);
}

}  // namespace

// The sections follow one fixed order for both forms. Names must match what the parser knows, and
// a name that begins with '#' becomes a commented-out example in the file.
void ConfigDocument::write(String &document, bool html) const {
    const ConfigSnapshot &s = settings;
    DocumentWriter w(document, html);

    w.heading("# 1. Features");
    w.flag("audioCDSupport", s.getActiveBoolean("audioCDSupport"));
    w.flag("burnProof", s.burnProof);
    w.flag("cdrdao", s.getActiveBoolean("cdrdao"));
    w.flag("copySupport", s.copySupport);
    w.flag("imageOnTheFly", s.imageOnTheFly);
    w.flag("laser", s.laser);
    w.flag("MP3decoding", s.MP3decoding);
    w.flag("simulation", s.getActiveBoolean("simulation"));
    w.flag("verify", s.verify);

    w.heading("# 2. Server");
    // The page is public: the account the server runs as stays off it.
    if (!html) {
        w.text("group", s.group);
        w.text("user", s.user);
    }
    w.number("portNo", s.getActiveInt("portNo"));
    w.number("statusPortNo", s.statusPortNo);
    w.number("maxOpenConnections", s.maxOpenConnections);
    // Zero and negative limits are both written as the word "none"; 5 is written as 5.
    if (s.maxConnectionsPerPeer > 0) {
        w.number("maxConnectionsPerPeer", s.maxConnectionsPerPeer);
    } else {
        w.text("maxConnectionsPerPeer", "none");
    }
    w.note("tlsPort: the encrypted port (TLS first, then all the plain port offers), 0 for");
    w.note("none; tlsCertificateFile and tlsKeyFile: its certificate (PEM, the chain after");
    w.note("it) and key, read again on SIGHUP; tlsURL: where the plain pages point browsers.");
    w.number("tlsPort", s.getActiveInt("tlsPort"));
    // Empty texts stay out: the file then keeps asking for no TLS.
    for (const char *name : {"tlsCertificateFile", "tlsKeyFile", "tlsURL"}) {
        const char *value = s.getActiveText(name);
        if (value != nullptr && *value != 0) w.text(name, value);
    }
    w.number("firstCommandTimeout", s.firstCommandTimeout);
    w.number("idleTimeout", s.idleTimeout);

    w.heading("# 3. Directories");
    w.text("exportDir", s.getActiveText("exportDir"));
    w.text("homeDir", s.homeDir);
    w.text("logDir", s.logDir);
    w.text("spoolDir", s.spoolDir);

    w.heading("# 4. Cache");
    w.number("maxMBytesInSpoolDir", s.maxMBytesInSpoolDir);
    w.number("maxMBytesPerSession", s.maxMBytesPerSession);
    // Written as auto even when a reload computed a number, so that the
    // file keeps asking for the computation.
    w.text("maxOpenSessions", "auto");
    w.number("reservedMBytes", s.reservedMBytes);

    w.heading("# 5. CD-ROM(s) and CD-writer(s)");
    w.note("CDROMs and CDwriters: auto, or drives separated by ';', each named by");
    w.note("bus,target,lun (0,6,0) or by its device file (/dev/sr0), which is then");
    w.note("also its raw device.");
    w.devices("CDROMs", s.readers);
    w.devices("CDwriters", s.writers);
    w.number("defaultSpeed", s.defaultSpeed);
    w.number("maxSpeed", s.maxSpeed);
    w.text("rawDeviceFormat", s.rawDeviceFormat);

    w.heading("# 6. Programs");
    w.text("cdrdaoPath", s.getActiveText("cdrdaoPath"));
    w.text("cdrecordPath", s.getActiveText("cdrecordPath"));
    // The paths of the two DVD programs appear only while DVD support is active; otherwise both
    // lines are left out.
    if (s.getActiveBoolean("DVDSupport")) {
        w.text("DVDplusRW_formatPath", s.getActiveText("DVDplusRW_formatPath"));
        w.text("growisofsPath", s.getActiveText("growisofsPath"));
    }
    w.text("mkisofsPath", s.getActiveText("mkisofsPath"));
    w.text("mpg123Path", s.getActiveText("mpg123Path"));
    w.text("ogg123Path", s.getActiveText("ogg123Path"));
    w.text("soxPath", s.getActiveText("soxPath"));

    w.heading("# 7. Options");
    w.flag("anonymousUse", s.anonymousUse);
    w.text("cdrecordArgs", s.cdrecordArgs);
    w.text("#debug", "Process,Server::noDisc()");
    w.text("#defaultFilesDir", "/etc/BSTserver/default_files");
    w.flag("ejectOnDone", s.ejectOnDone);
    w.flag("ejectOnReservation", s.ejectOnReservation);
    // An unset address is shown as a commented-out sample, so reading the file back leaves it
    // unset. logoURL below works the same way.
    if (s.eMailOnError != nullptr) {
        w.text("eMailOnError", s.eMailOnError);
    } else {
        w.text("#eMailOnError", "cdadmin@example.com");
    }
    w.number("logLevel", s.logLevel);
    if (s.logoURL != nullptr) {
        w.text("logoURL", s.logoURL);
    } else {
        w.text("#logoURL", "http://www.example.com/images/logo.png");
    }
    w.number("maxCopies", s.maxCopies);
    w.text("organization", s.organization);
    w.flag("removeSessions", s.removeSessions);
    w.flag("showUsers", s.showUsers);
    w.number("waitForCD", s.waitForCD);
}

// The file is opened before the document is built, so a path that cannot be created fails first.
// From then on each way out has to close fd.
void ConfigDocument::createFile(const char *path) const {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw new Exception("can't create configFile %s", path);
    String document;
    document + "# Configuration of BSTserver\n" + "# See config.html for details\n\n";
    // Exceptions travel as pointers here; the same object is passed on after the close, so the
    // outer handler still receives it.
    try {
        write(document, false);
    } catch (Exception *e) {
        close(fd);
        throw e;
    }
    const char *text = document.c_str();
    bool ok = writeAll(fd, text, strlen(text));
    if (close(fd) != 0) ok = false;
    if (!ok) throw new Exception("can't create configFile %s", path);
}

String *ConfigDocument::page() const {
    // Holds the page while it is built, so that an exception from write frees it; release then
    // hands it to the caller.
    auto out = std::make_unique<String>();
    *out + "<html>\n" + "<head><title>Configuration of BSTserver</title></head>" + "<body>\n\n" +
        "<h1># Configuration of BSTserver</h1>\n\n";
    // True selects the HTML form, which also leaves out group and user.
    write(*out, true);
    *out + "</body>\n" + "</html>\n";
    return out.release();
}

void createGreeting(const char *path) {
    String content;
    content + "Welcome to BSTserver.\n" + "\n" + "This is the contents of " + path + ".\n";
    writeTextFile(path, content);
}

// The $ names are written literally; nothing is substituted here. Only path is filled in, so the
// text tells its reader which file it came from.
void createWaitForCD(const char *path) {
    String content;
    content +
        "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
        "minutes.\n" +
        "Please insert a CD-R(W) and wait until it is ejected!\n" + "\n" +
        "This is the contents of " + path + ".\n";
    writeTextFile(path, content);
}
