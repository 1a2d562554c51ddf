// Plain TCP descriptors and the streams on them: a buffered input stream with
// mark and reset, the accepted connection with its orderly close, the
// listening socket that waits for its port, and an unbuffered writer that
// gives up on a peer that stops reading.
#pragma once

#include <memory>
#include <string>

#include "base/string.h"

class TlsCredentials;
class TlsSession;

class BufferedInputStream {
  public:
    BufferedInputStream(int fd, int size);
    BufferedInputStream(const BufferedInputStream &) = delete;
    BufferedInputStream &operator=(const BufferedInputStream &) = delete;
    ~BufferedInputStream();

    // The next byte as 0-255, or -1 at end of stream or on a read error.
    int read();
    // At least readLimit bytes read after this call stay available to reset().
    void mark(int readLimit);
    // Returns how many bytes were read since the mark; moves back there only
    // while that is within the mark limit. Without a mark returns 0.
    int reset();
    // False only when nothing arrived within ms milliseconds.
    bool isReadable(int ms);
    // From now on every read that has to wait for the peer waits no longer
    // than ms milliseconds from now in all; past that it gives -1 and
    // timedOut() turns true. A negative ms removes the deadline.
    void setDeadline(int ms);
    bool timedOut() const { return expired; }

    int getFd() const { return fd; }
    // Bytes buffered but not yet handed out.
    int available() const { return count - position; }
    // From now on the bytes come decrypted through tls (which outlives the
    // stream), not straight from the descriptor.
    void useTls(TlsSession *session) { tls = session; }

  private:
    int fd;
    TlsSession *tls = nullptr;
    unsigned char *buffer;
    int capacity;
    int count;
    int position;
    int markPos;
    int markLimit;
    // Nanoseconds on the monotonic clock, or -1 for none.
    long long deadline;
    bool expired;
};

// The peer's address of a connected socket as text: IPv4 dotted, IPv6 as
// inet_ntop writes it, and an IPv4 peer of a dual-stack socket (which comes
// as an IPv4-mapped IPv6 address) as plain IPv4, so that logs, pages and
// statistics name one peer one way. Empty when there is none; port, when
// given, gets the peer's port.
std::string peerAddressText(int fd, int *port = nullptr);
// The local port a connection came to, with how: "tcp/12411" or, for one
// served through TLS, "tls/12443". Logs and statistics name the port so.
std::string connectionPortLabel(int fd, bool tls);

class Socket {
  public:
    static constexpr int kInputBufferSize = 4096;
    static constexpr int kDrainWaitMs = 10000;

    explicit Socket(int fd);
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    // Ends TLS when there is one, shuts the sending side, drains what the
    // peer still sends, then closes.
    ~Socket();

    // Runs the server's side of a TLS handshake within ms; from then on the
    // input stream reads through it and writers made with getTls() write
    // through it. False, with the reason in error, when the handshake
    // fails: the socket is then of no more use.
    bool startTls(std::shared_ptr<const TlsCredentials> credentials, int ms, std::string &error);
    // The session after startTls, else null; it lives as long as the socket.
    TlsSession *getTls() const { return tls.get(); }

    BufferedInputStream &getInputStream() { return *input; }
    int getFd() const { return fd; }
    String &getPeerAddress();

    // Longest wait for the peer while draining; tests shorten it.
    void setDrainWait(int ms) { drainWaitMs = ms; }

  private:
    int fd;
    BufferedInputStream *input;
    std::unique_ptr<TlsSession> tls;
    String peerAddress;
    int drainWaitMs;
};

class ServerSocket {
  public:
    static constexpr int kBindAttempts = 600;
    static constexpr int kBindRetryMs = 1000;
    // The system's longest listen queue (net.core.somaxconn): a burst of
    // clients must wait in it, not be dropped while the thread of the
    // connection before them starts.
    static int backlog();

    // address: empty for every address of both families (one IPv6 socket
    // that takes IPv4 peers too, or IPv4 alone where the system has no
    // IPv6), else the one IPv4 or IPv6 address to bind (brackets allowed).
    explicit ServerSocket(int port, int bindAttempts = kBindAttempts,
                          int bindRetryMs = kBindRetryMs, const std::string &address = "");
    // Takes over a socket that is bound and listening already (handed over
    // by whoever started the process); it is closed with this object.
    struct Listening {
        int fd;
    };
    explicit ServerSocket(Listening listening);
    ServerSocket(const ServerSocket &) = delete;
    ServerSocket &operator=(const ServerSocket &) = delete;
    ~ServerSocket();

    // A new connection, owned by the caller. Throws when accept fails;
    // lastError() then tells why.
    Socket *accept();
    int lastError() const { return acceptError; }
    int getFd() const { return fd; }
    // The bound port (the one the system chose when constructed with 0).
    int getPort() const { return port; }

  private:
    int port;
    int fd;
    int acceptError = 0;
};

class PrintWriter {
  public:
    static constexpr int kWriteTimeoutMs = 60000;

    // Works on a duplicate, so closing the writer leaves fd to its owner.
    explicit PrintWriter(int fd, int timeoutMs = kWriteTimeoutMs);
    // Writes on fd itself and never closes it: for an owner that outlives
    // the writer, which so costs no descriptor of its own.
    enum Borrowed { borrowed };
    PrintWriter(Borrowed, int fd, int timeoutMs = kWriteTimeoutMs);
    // The same through TLS when tls (which outlives the writer) is not null.
    PrintWriter(Borrowed, int fd, TlsSession *tls, int timeoutMs = kWriteTimeoutMs);
    // Takes over the descriptor of a temporary writer and deletes it.
    explicit PrintWriter(PrintWriter *temporary);
    PrintWriter(const PrintWriter &) = delete;
    PrintWriter &operator=(const PrintWriter &) = delete;
    ~PrintWriter();

    void print(const char *text);
    void print(const String &text);
    void print(const StringBuffer &text);
    // Throws "timeout" when the peer takes nothing for the time-out; other
    // write errors drop the rest quietly (they show in the debug log).
    void write(const char *buffer, int offset, int length);
    void flush() {}
    void close();

    int getFd() const { return fd; }
    void setTimeout(int ms) { timeoutMs = ms; }

  private:
    int fd;
    int timeoutMs;
    bool owned = true;
    TlsSession *tls = nullptr;
};
