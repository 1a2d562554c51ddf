// The bytes of one burning-protocol connection: the command lines read from
// the client, the lines and final replies written to it, and the saved
// copies of lines.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

class PrintWriter;
class String;
class TlsSession;

// One client's end of the protocol. The descriptor (and the TLS session,
// when there is one) belong to the caller and stay open longer than this
// object, which takes no descriptor of its own. Used by the connection's
// own thread only: no other thread reads anything of it.
class ClientConnection {
  public:
    // Long enough for the longest legal names of a command, each encoded
    // at three characters a byte, and its numbers.
    static constexpr size_t kLineLength = 32768;
    // The saved copy of a line has at least this many bytes.
    static constexpr size_t kSavedLineBytes = 1024;
    // Of the saved lines only the newest this many are kept.
    static constexpr int kSavedLines = 100;

    // Throws when descriptor is negative. tls, when not null, is the
    // session the bytes pass through.
    ClientConnection(int descriptor, TlsSession *tls);
    ClientConnection(const ClientConnection &) = delete;
    ClientConnection &operator=(const ClientConnection &) = delete;
    ~ClientConnection();

    int descriptor() const { return fd; }

    // ------------------------------------------------------------ input
    enum class Receipt {
        kLine,      // a line is in line()
        kSilent,    // nothing came within the seconds given
        kEnded,     // the client closed, or the read failed before a byte
        kCutShort,  // a read error cut the line short: it must not run
    };
    // Waits up to seconds (0 or less: for ever) for the next line and reads
    // as much of it as the buffer holds. The bytes of the line before are
    // cleared first, so that nothing of it (a password, say) survives.
    Receipt receive(int seconds);
    enum class Framing {
        kWhole,     // one line, its end and everything behind it cleared
        kTooLong,   // longer than the buffer; nothing of it is kept
        kControls,  // a control character in the line's text
    };
    // Looks at the line receive read: cuts it at its CR or LF, and tells
    // whether it may run.
    Framing frame();
    // The current line, NUL-terminated, read only.
    const char *line() const { return lineText.bytes; }
    // Puts text (cut to kLineLength - 1 bytes) in place of the current line
    // (a masked password), the old line's bytes cleared.
    void replaceLine(const std::string &text);
    // Keeps the current line in a file of its own below logDir/lineStr,
    // named by number; of these files only the newest kSavedLines are kept.
    void saveLine(int number) const;
    // True when the client sent something within ms milliseconds (or had
    // sent it before), the end of its input and an error included.
    bool clientSpoke(int ms);
    // Reads and drops size bytes that a refused upload announced.
    void dropData(long long size);
    // The stream an upload's data is read from; null once it has failed.
    FILE *input() const { return in; }

    // ----------------------------------------------------------- output
    // A line that waits for its final reply: replyOK and replyERR answer
    // one each, and nothing is sent for a reply that nothing awaits.
    void commandStarted() { openCommands++; }
    int awaitingReplies() const { return openCommands; }
    void sendLine(const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void replyOK(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void replyERR(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // A tool's line, taken over; dropped when it holds a line end.
    void toClient(const char *tag, String *text);
    // Whether the tools' lines of cdrecord and mkisofs go to the client.
    void setShowCdrecord(bool show) { showCdrecord = show; }
    void setShowMkisofs(bool show) { showMkisofs = show; }
    bool showsCdrecord() const { return showCdrecord; }
    bool showsMkisofs() const { return showMkisofs; }
    // A silent connection sends nothing at all (a burn offline).
    void setSilent(bool quiet) { silent = quiet; }
    bool isSilent() const { return silent; }
    // Between holdLines and sendHeldLines the lines gather and then leave
    // in one write; dropHeldLines forgets them.
    void holdLines();
    void sendHeldLines();
    void dropHeldLines();

  private:
    void sendFinal(const char *tag, const char *format, va_list ap);
    void writeLine(const char *tag, const char *text);
    // After a line that filled the buffer: true when it ends right there
    // (a CR or NUL ends it too, and the rest up to the LF is dropped).
    bool lineEndsHere();
    // Zeroes the line's bytes from from on; dirty becomes from.
    void zeroFrom(size_t from);

    // The line's buffer, a mapping of its own: its pages cost memory only
    // once a line reaches them, and an idle connection has touched one.
    struct LineBuffer {
        LineBuffer();
        LineBuffer(const LineBuffer &) = delete;
        LineBuffer &operator=(const LineBuffer &) = delete;
        ~LineBuffer();
        char *bytes;
    };

    int fd;
    TlsSession *tls;
    FILE *in = nullptr;
    std::unique_ptr<PrintWriter> out;
    // While set, lines gather here instead of going out one by one.
    std::unique_ptr<std::string> heldLines;
    LineBuffer lineText;
    // Every byte from here on is zero.
    size_t dirty = 0;
    int openCommands = 0;
    bool silent = false;
    bool showCdrecord = false;
    bool showMkisofs = false;
};
