// The client's end of one burning-protocol connection: connecting, the
// greeting, commands with their intermediate and final lines, data sent
// after a command, and the Ctrl-C that may arrive while it waits.
#pragma once

#include <poll.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

class TlsSession;

namespace bstburn {

// How to reach the station's encrypted port: whether at all, the
// authorities to trust (the system's when caFile is empty), and whether the
// certificate is checked at all (insecure: for tests, never for secrets).
struct Security {
    bool tls = false;
    std::string caFile;
    bool insecure = false;
};

// The station cannot be reached, or the connection to it broke.
class Unreachable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The user pressed Ctrl-C while the client waited for the station.
class Interrupted : public std::runtime_error {
  public:
    Interrupted() : std::runtime_error("interrupted") {}
};

// One line from the station: its tag ("OK", "ERR", "HINT", ...) and text.
struct Line {
    std::string tag;
    std::string text;
    bool final() const { return tag == "OK" || tag == "ERR"; }
};

// The final line of a command and the intermediate lines before it.
struct Reply {
    std::vector<Line> lines;
    bool ok() const { return !lines.empty() && lines.back().tag == "OK"; }
    const std::string &text() const { return lines.back().text; }
};

// Splits a line as the station writes it: tag, one blank, text.
Line splitLine(const std::string &raw);

// Ctrl-C (SIGINT, and SIGTERM alike) is caught from now on: it only sets a
// flag and wakes the wait in progress.
void catchInterrupts();
bool interruptPending();
void clearInterrupt();
// Waits until fd has something to read (or an error); false when Ctrl-C
// came first, before the wait or during it.
bool waitReadable(int fd);

class Station {
  public:
    Station();
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;
    ~Station();

    // Connects and reads the greeting; Unreachable when nothing answers or,
    // over TLS, when the station's certificate fails the checks. Returns
    // the greeting, whose final line may refuse the client.
    Reply open(const std::string &host, int port, int timeoutMs = 15000,
               const Security &security = Security());
    // Over TLS with security.insecure: why the certificate would have been
    // refused, empty when it passed. A password must not go over such a
    // connection.
    const std::string &unverified() const { return untrusted; }
    bool encrypted() const { return tls != nullptr; }
    void close();
    bool isOpen() const { return fd >= 0; }

    // The capabilities the greeting announced (HINT lines without blank,
    // and the first word of the others).
    bool has(const std::string &capability) const { return capabilities.count(capability) > 0; }
    const std::string &version() const { return serverVersion; }

    // Both throw Interrupted when Ctrl-C comes while the station takes
    // no data; the connection is then of no further use.
    void send(const std::string &commandLine);
    void sendData(const char *data, size_t length);
    // Sends length bytes of an open file from where its offset stands,
    // telling progress about every block sent; the count sent, less at the
    // file's end, on a read error or after Ctrl-C.
    size_t sendFile(int fileFd, size_t length, const std::function<void(size_t)> &progress);

    // Reads up to the next final line. Every intermediate line goes to
    // onLine as it arrives. With interruptible, a pending Ctrl-C throws
    // Interrupted (the reply is then still owed by the station).
    Reply reply(const std::function<void(const Line &)> &onLine = nullptr,
                bool interruptible = false);
    Reply command(const std::string &commandLine,
                  const std::function<void(const Line &)> &onLine = nullptr);

    // Waits for the next line: false when none came within ms, or when
    // interruptible and Ctrl-C was pressed.
    bool readLine(std::string &out, int ms, bool interruptible);

  private:
    // poll on p (the connection, then the wake-up pipe when there is one)
    // for at most wait ms, the connection counted readable while the TLS
    // session holds decrypted bytes.
    int pollIncoming(struct pollfd p[2], int wait) const;

    int fd = -1;
    std::unique_ptr<TlsSession> tls;
    std::string untrusted;
    std::string buffer;
    std::vector<char> fileBuffer;
    std::set<std::string> capabilities;
    std::string serverVersion;
};

// Commands sent ahead of their replies, so that a stream of small commands
// is not held up by one round trip each. At most window replies are owed at
// once; after the first ERR nothing more should be sent.
class Pipeline {
  public:
    Pipeline(Station &station, size_t window) : station(station), window(window) {}
    // Sends the line (and data), then collects replies while too many are
    // owed. expect: the success text of this command, for the error text.
    void send(const std::string &commandLine, const char *data = nullptr, size_t length = 0);
    // Sends the line and length bytes of the file; a file that ends early
    // is made up with zero bytes, as the line announced them. The count
    // the file gave. After Ctrl-C the data stays short, and the connection
    // is of no further use.
    size_t sendFile(const std::string &commandLine, int fileFd, size_t length,
                    const std::function<void(size_t)> &progress);
    // Collects every reply still owed.
    void drain();
    bool failed() const { return !error.empty(); }
    // The first ERR text, with the command it answered.
    const std::string &errorText() const { return error; }
    const std::string &failedCommand() const { return errorCommand; }

  private:
    void collectOne();
    Station &station;
    size_t window;
    std::deque<std::string> owed;
    std::string error;
    std::string errorCommand;
};

// The body of an HTTP GET of path from the station's port; Unreachable
// when it cannot be fetched, std::runtime_error for a status other than 200.
std::string httpGet(const std::string &host, int port, const std::string &path,
                    int timeoutMs = 15000, const Security &security = Security());

}  // namespace bstburn
