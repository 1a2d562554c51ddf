// One burning-protocol connection's bytes: line reading and framing, the
// lines and replies sent back, and the saved copies of lines.
#include "server/client_connection.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/exception.h"
#include "base/file.h"
#include "base/log.h"
#include "base/socket.h"
#include "base/stream.h"
#include "base/string.h"
#include "base/tls.h"

namespace {

// Message texts are cut to this many bytes before they are framed.
constexpr int kMessageBuffer = 8192;

// Formats a message cut as above. Most replies are short: they are formatted
// on the stack, and only a long one takes the full length from the heap, so
// that an idle connection's thread keeps few stack pages.
class Message {
  public:
    Message(const char *format, va_list ap) {
        va_list again;
        va_copy(again, ap);
        int n = vsnprintf(small, sizeof small, format, ap);
        if (n >= (int)sizeof small) {
            large.reset(new char[kMessageBuffer]);
            vsnprintf(large.get(), kMessageBuffer, format, again);
        }
        va_end(again);
    }
    const char *text() const { return large ? large.get() : small; }

  private:
    char small[512];
    std::unique_ptr<char[]> large;
};

// Any client can have its lines saved ("unknown command"): of the saved
// files only the newest `keep` stay, those of earlier runs counted too.
// Files of the same instant are ordered by their number.
void removeOldSavedLines(const std::string &dir, int keep) {
    struct Saved {
        struct timespec time;
        int number;
        std::string path;
    };
    std::vector<Saved> saved;
    std::unique_ptr<DIR, int (*)(DIR *)> listing(opendir(dir.c_str()), closedir);
    if (!listing) return;
    while (struct dirent *e = readdir(listing.get())) {
        int thread, number;
        char end;
        if (sscanf(e->d_name, "pid%d.%d%c", &thread, &number, &end) != 2) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        saved.push_back({st.st_mtim, number, path});
    }
    if ((int)saved.size() <= keep) return;
    auto older = [](const Saved &a, const Saved &b) {
        if (a.time.tv_sec != b.time.tv_sec) return a.time.tv_sec < b.time.tv_sec;
        if (a.time.tv_nsec != b.time.tv_nsec) return a.time.tv_nsec < b.time.tv_nsec;
        return a.number < b.number;
    };
    std::sort(saved.begin(), saved.end(), older);
    for (size_t i = 0; i + keep < saved.size(); i++) unlink(saved[i].path.c_str());
}

// A line the client sent while we were busy may already sit in the stdio
// buffer, where polling the descriptor cannot see it.
bool hasBufferedInput(FILE *stream) {
    return stream->_IO_read_ptr < stream->_IO_read_end;
}

}  // namespace

namespace {
constexpr size_t kPage = 4096;
}  // namespace

ClientConnection::LineBuffer::LineBuffer() {
    void *p =
        mmap(nullptr, kLineLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw new Exception("Server::Server: no memory for the line");
    bytes = static_cast<char *>(p);
}

ClientConnection::LineBuffer::~LineBuffer() {
    munmap(bytes, kLineLength);
}

void ClientConnection::zeroFrom(size_t from) {
    if (dirty <= from) return;
    // Whole pages beyond the first go back to the zero pages a new mapping
    // reads as, instead of being written over: a long line once does not
    // keep its pages.
    size_t pageStart = std::max(kPage, (from + kPage - 1) / kPage * kPage);
    memset(lineText.bytes + from, 0, std::min(dirty, pageStart) - from);
    if (dirty > pageStart)
        madvise(lineText.bytes + pageStart, kLineLength - pageStart, MADV_DONTNEED);
    dirty = from;
}

void ClientConnection::replaceLine(const std::string &text) {
    zeroFrom(0);
    size_t n = std::min(text.size(), kLineLength - 1);
    memcpy(lineText.bytes, text.data(), n);
    dirty = n + 1;
}

ClientConnection::ClientConnection(int descriptor, TlsSession *session)
    : fd(descriptor), tls(session) {
    // Neither the stream nor the writer takes a descriptor of its own: the
    // connection thread owns the one and outlives both, and an idle
    // connection so costs a single descriptor.
    if (fd < 0) throw new Exception("Server::Server: no connection");
    in = openReadStream(fd, tls);
    out = std::make_unique<PrintWriter>(PrintWriter::borrowed, fd, tls);
}

ClientConnection::~ClientConnection() {
    out.reset();
    if (in) fclose(in);
}

ClientConnection::Receipt ClientConnection::receive(int seconds) {
    zeroFrom(0);
    if (in != nullptr && seconds > 0 && waitReadable(in, fd, seconds, tls) == 0)
        return Receipt::kSilent;
    if (in != nullptr) clearerr(in);
    char *text = lineText.bytes;
    bool read = in != nullptr && fgets(text, kLineLength, in) != nullptr;
    // fgets stops after the first LF; with the buffer zero before, one in
    // the first page bounds what it wrote, else it may have written all.
    const char *lf = static_cast<const char *>(memchr(text, '\n', kPage - 1));
    dirty = lf != nullptr ? (size_t)(lf - text) + 2 : kLineLength;
    if (!read) {
        logger().log(3, "fgets(..., inStream) == NULL");
        return Receipt::kEnded;
    }
    // A read that failed in this line (the connection's receive time-out,
    // say) leaves it cut short: running what arrived could run another
    // command.
    return ferror(in) ? Receipt::kCutShort : Receipt::kLine;
}

ClientConnection::Framing ClientConnection::frame() {
    char *text = lineText.bytes;
    size_t n = strcspn(text, "\r\n");
    // Without its LF in the buffer the line goes on, unless its LF is the
    // very next byte (a line of exactly the longest length).
    bool ended = memchr(text, '\n', std::min(dirty, kLineLength - 1)) != nullptr;
    bool tooLong = !ended && !feof(in) && !lineEndsHere();
    zeroFrom(n);
    if (tooLong) {
        // No legal command is this long: what follows it (the data of an
        // upload, say) cannot be told from commands any more. Nothing of
        // it is kept: it may hold a password.
        zeroFrom(0);
        return Framing::kTooLong;
    }
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 1 && c <= 31) return Framing::kControls;
    }
    return Framing::kWhole;
}

bool ClientConnection::lineEndsHere() {
    int c = getc(in);
    if (c == '\n' || c == EOF) return true;
    if (c != '\r' && c != 0) return false;
    // A CR or NUL ends the line's text: the rest up to the LF is dropped.
    while (c != EOF && c != '\n') c = getc(in);
    return true;
}

void ClientConnection::saveLine(int number) const {
    // One writer at a time, so that the count of kept files is exact.
    static std::mutex saving;
    std::lock_guard<std::mutex> lock(saving);
    char path[2048];
    snprintf(path, sizeof path, "%s/lineStr/pid%04d.%03d", logger().logDir(),
             (int)(syscall(SYS_gettid) % 100000), number);
    makeParentDirs(path);
    int file = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) {
        logger().log(3, "saveLineStr(): cannot save lineStr");
        return;
    }
    // The buffer as far as the line needs it, and never less than the
    // 1024 bytes of the saved-line format.
    size_t size = std::max(kSavedLineBytes, strnlen(lineText.bytes, kLineLength - 1) + 1);
    ssize_t n = ::write(file, lineText.bytes, size);
    if (n != (ssize_t)size) logger().log(3, "saveLineStr(): n != sizeof lineStr");
    ::close(file);
    removeOldSavedLines(std::string(logger().logDir()) + "/lineStr", kSavedLines);
}

bool ClientConnection::clientSpoke(int ms) {
    if (hasBufferedInput(in)) return true;
    if (tls != nullptr && tls->pending() > 0) return true;
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    // Data, the end of the input and an error all end the wait.
    return r != 0;
}

// The data announced by a refused upload still follows on the connection:
// it is read and dropped so that it is not taken for commands.
void ClientConnection::dropData(long long size) {
    if (size > 0 && in) skipBytes(in, size);
}

void ClientConnection::writeLine(const char *tag, const char *text) {
    size_t cut = strcspn(text, "\n");
    String line;
    line + tag + " ";
    StringBuffer &b = line.getBuffer();
    for (size_t i = 0; i < cut; i++) b.append(text[i]);
    b.append('\n');
    if (heldLines) {
        std::vector<char> bytes(b.length() + 1);
        b.copyTo(bytes.data());
        heldLines->append(bytes.data(), b.length());
        return;
    }
    out->print(line);
}

void ClientConnection::sendLine(const char *tag, const char *format, ...) {
    if (silent) return;
    if (strcmp(tag, "CDRECORD") == 0 && !showCdrecord) return;
    if (strcmp(tag, "MKISOFS") == 0 && !showMkisofs) return;
    va_list ap;
    va_start(ap, format);
    Message text(format, ap);
    va_end(ap);
    writeLine(tag, text.text());
}

void ClientConnection::sendFinal(const char *tag, const char *format, va_list ap) {
    if (silent) return;
    if (openCommands <= 0) {
        logger().log(3, String::empty + "error: openCommands = " + openCommands);
        return;
    }
    Message text(format, ap);
    openCommands--;
    writeLine(tag, text.text());
}

void ClientConnection::replyOK(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    sendFinal("OK", format, ap);
    va_end(ap);
}

void ClientConnection::replyERR(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    sendFinal("ERR", format, ap);
    va_end(ap);
}

void ClientConnection::toClient(const char *tag, String *text) {
    std::unique_ptr<String> owned(text);
    if (silent || text == nullptr) return;
    if (strcmp(tag, "CDRECORD") == 0 && !showCdrecord) return;
    if (strcmp(tag, "MKISOFS") == 0 && !showMkisofs) return;
    if (text->indexOf("\n") >= 0) {
        logger().log(1, "Server::toClient: str contains \\n");
        return;
    }
    writeLine(tag, text->c_str());
}

void ClientConnection::holdLines() {
    heldLines = std::make_unique<std::string>();
}

void ClientConnection::sendHeldLines() {
    std::unique_ptr<std::string> lines(heldLines.release());
    if (lines && !lines->empty()) out->write(lines->data(), 0, (int)lines->size());
}

void ClientConnection::dropHeldLines() {
    heldLines.reset();
}
