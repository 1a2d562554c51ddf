// TLS on a connected descriptor (GnuTLS): the credentials read from PEM
// files, shared by every session, and one session on a descriptor that its
// owner keeps. The streams of base/socket.h and base/stream.h read and write
// through a session when they are given one, so that what runs above them
// neither knows nor cares whether the bytes travel encrypted.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

struct gnutls_session_int;
struct gnutls_certificate_credentials_st;

// A certificate chain with its key (a server), or the authorities a client
// trusts. Immutable once made: any number of sessions on any threads use one
// at once, and a session keeps the one it started with alive however often
// the files are read again.
class TlsCredentials {
  public:
    // The chain (the server's certificate first) and the private key, both
    // PEM. Throws an Exception naming the file and why (missing, unreadable,
    // no certificate, key not matching) when they cannot be used.
    static std::shared_ptr<const TlsCredentials> server(const std::string &certificateFile,
                                                        const std::string &keyFile);
    // The system's store of authorities, or the PEM file caFile alone when it
    // is not empty. Throws when neither yields a single authority.
    static std::shared_ptr<const TlsCredentials> client(const std::string &caFile);

    TlsCredentials(const TlsCredentials &) = delete;
    TlsCredentials &operator=(const TlsCredentials &) = delete;
    ~TlsCredentials();

    // The subject of the server's certificate and its end of validity, for
    // the log line that says which certificate is in use.
    const std::string &summary() const { return description; }

  private:
    TlsCredentials();
    friend class TlsSession;
    gnutls_certificate_credentials_st *credentials = nullptr;
    // The key that protects the session tickets of a server: one for the
    // life of the credentials, so that a ticket works on any connection.
    std::string ticketKey;
    bool isServer = false;
    std::string description;
};

// One TLS conversation on fd, which stays its owner's: the session neither
// closes nor shuts it down. One thread may read while another writes; no
// two threads read (or write) at once.
class TlsSession {
  public:
    // The server's side of a connection just accepted.
    explicit TlsSession(int fd, std::shared_ptr<const TlsCredentials> server);
    // The client's side. peerName, when not empty, is the name the
    // certificate must carry, and the certificate must lead to one of the
    // trusted authorities; verify false checks nothing and leaves the
    // result to verificationError().
    TlsSession(int fd, std::shared_ptr<const TlsCredentials> client, const std::string &peerName,
               bool verify);
    TlsSession(const TlsSession &) = delete;
    TlsSession &operator=(const TlsSession &) = delete;
    ~TlsSession();

    // Runs the handshake, taking no longer than ms in all. False with the
    // reason in error when it fails or runs out of time.
    bool handshake(int ms, std::string &error);
    // Why the peer's certificate is not to be trusted, empty when it is: for
    // a client made with verify false, which must then not send secrets.
    const std::string &verificationError() const { return unverified; }

    // As ::read: the bytes read, 0 once the peer closed, -1 with errno set
    // (EAGAIN when the socket's receive time-out or the read deadline
    // passed, EIO for a TLS error or a record that does not authenticate).
    ssize_t read(void *buffer, size_t size);
    // Takes what it can without waiting: the bytes taken, or -1 with errno
    // EAGAIN when the socket is full. After EAGAIN the next call must come
    // with the same buffer and size (once the socket has room).
    ssize_t writeSome(const void *buffer, size_t size);
    // Bytes already taken from the descriptor, decrypted or not yet, that
    // polling the descriptor does not see: a read is called for (it may
    // still wait, within the read deadline, for the rest of a record).
    size_t pending() const;
    // Until cleared with a negative value, a read that has to wait for the
    // peer gives up (EAGAIN) at this point of the monotonic clock (ns).
    void setReadDeadline(long long monotonicNs) { readDeadline = monotonicNs; }
    // Tells the peer the conversation ends, without waiting for it.
    void bye();

    // Protocol version and cipher, as "TLS1.3 AES-256-GCM", for the log.
    std::string description() const;
    int getFd() const { return fd; }

  private:
    static ssize_t pull(void *self, void *buffer, size_t size);
    static ssize_t push(void *self, const void *buffer, size_t size);
    static int pullTimeout(void *self, unsigned int ms);

    int fd;
    gnutls_session_int *session = nullptr;
    std::shared_ptr<const TlsCredentials> credentials;
    std::string peerName;
    std::string unverified;
    bool verifying = false;
    long long readDeadline = -1;
    // Set when the last pull found nothing to read in time: the library
    // also says "again" after a message of its own (a session ticket),
    // which calls for reading on, not for giving up.
    bool pullWouldBlock = false;
    // What the last receive brought beyond what the library has asked
    // for yet: raw[rawStart, rawEnd). Allocated while it holds bytes.
    static constexpr size_t kReadAhead = 64 * 1024;
    std::unique_ptr<char[]> raw;
    size_t rawStart = 0;
    size_t rawEnd = 0;
};
