// TLS through GnuTLS on a descriptor the caller keeps: credentials from PEM
// files, the handshake with its time limit, and reads and writes that behave
// as the plain ones on the socket do.
#include "base/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/exception.h"

namespace {

// The library's recommended ciphers and groups, TLS 1.2 and 1.3 alone.
// Compression does not exist in the library any more.
constexpr const char *kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

// Nanoseconds on a clock that setting the time of day does not move, so a deadline made from it
// stays valid. The seconds are widened before the multiplication, which would overflow a 32-bit
// time_t.
long long monotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000 + now.tv_nsec;
}

// Milliseconds to a deadline, rounded up so that a wait never ends early.
int msUntil(long long deadline) {
    // With 1,500,000 ns left the sum is 2,499,999 and the result 2 ms. A deadline already passed
    // comes out as zero or negative, and the next line makes it 0, because poll takes a negative
    // time as "wait for ever".
    long long left = (deadline - monotonicNs() + 999999) / 1000000;
    if (left <= 0) return 0;
    // poll takes an int, so a deadline more than about 24 days away is cut to the largest one.
    return left > 2147483647 ? 2147483647 : (int)left;
}

// Returns what poll does: 0 when the time ran out, more when the descriptor is ready. An error or
// a hang-up counts as ready too, so the caller learns of it from the recv or send that follows. A
// negative ms waits without limit.
int pollRestarting(int fd, short events, int ms) {
    struct pollfd p = {fd, events, 0};
    int r;
    do {
        r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Why a file cannot be read, or empty when it can: checked first, because
// the library says only "error reading file" whatever the cause.
std::string unreadable(const std::string &path) {
    if (path.empty()) return "no file named";
    // Opening the file is the test itself, so a missing file and a lack of permission are both
    // told by errno.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return strerror(errno);
    close(fd);
    return "";
}

// Describes the first certificate of the first chain. A step that fails only leaves its part out
// of the text, so the result may be empty and no caller needs to treat that as an error.
std::string certificateSummary(gnutls_certificate_credentials_t credentials) {
    gnutls_datum_t raw;
    // raw points into the credentials and is not freed here, unlike the crt and the dn below,
    // which belong to this function.
    if (gnutls_certificate_get_crt_raw(credentials, 0, 0, &raw) < 0) return "";
    gnutls_x509_crt_t crt;
    if (gnutls_x509_crt_init(&crt) < 0) return "";
    std::string text;
    if (gnutls_x509_crt_import(crt, &raw, GNUTLS_X509_FMT_DER) >= 0) {
        gnutls_datum_t dn;
        if (gnutls_x509_crt_get_dn3(crt, &dn, 0) >= 0) {
            text.assign((const char *)dn.data, dn.size);
            gnutls_free(dn.data);
        }
        time_t until = gnutls_x509_crt_get_expiration_time(crt);
        struct tm utc;
        char when[32];
        if (until != (time_t)-1 && gmtime_r(&until, &utc) &&
            strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &utc) > 0) {
            text += std::string(", valid until ") + when;
        }
    }
    gnutls_x509_crt_deinit(crt);
    return text;
}

// Turns the bits of a verification status into sentences; the library allocates the text, which is
// copied and given back.
std::string statusText(unsigned status) {
    gnutls_datum_t out;
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0) {
        return "the certificate is not trusted";
    }
    std::string text((const char *)out.data, out.size);
    gnutls_free(out.data);
    return text;
}

bool isAddress(const std::string &name) {
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

// ---------------------------------------------------------------- TlsCredentials

TlsCredentials::TlsCredentials() {
    if (gnutls_certificate_allocate_credentials(&credentials) < 0) {
        credentials = nullptr;
        // Exceptions are thrown as pointers here: whoever catches one owns it and must delete it.
        throw new Exception("TLS: out of memory");
    }
}

// Sessions share ownership of the credentials, so this runs only after the last session using them
// has let go.
TlsCredentials::~TlsCredentials() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
    // The ticket key protects every session resumed with it.
    if (!ticketKey.empty()) explicit_bzero(ticketKey.data(), ticketKey.size());
}

std::shared_ptr<const TlsCredentials> TlsCredentials::server(const std::string &certificateFile,
                                                             const std::string &keyFile) {
    std::string why = unreadable(certificateFile);
    if (!why.empty()) {
        throw new Exception("Cannot read the certificate file %s: %s", certificateFile.c_str(),
                            why.c_str());
    }
    why = unreadable(keyFile);
    if (!why.empty()) {
        throw new Exception("Cannot read the key file %s: %s", keyFile.c_str(), why.c_str());
    }
    // The constructor is private, which rules out make_shared. From here on a throw releases the
    // half-made object through the pointer.
    std::shared_ptr<TlsCredentials> made(new TlsCredentials());
    made->isServer = true;
    // Loads the chain and the key together, which is also where a key that does not belong to the
    // certificate is refused. The null is the password: none is given.
    int r = gnutls_certificate_set_x509_key_file2(made->credentials, certificateFile.c_str(),
                                                  keyFile.c_str(), GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (r < 0) {
        throw new Exception("Cannot use the certificate %s with the key %s: %s",
                            certificateFile.c_str(), keyFile.c_str(), gnutls_strerror(r));
    }
    gnutls_datum_t key;
    r = gnutls_session_ticket_key_generate(&key);
    if (r < 0) throw new Exception("TLS: no session ticket key: %s", gnutls_strerror(r));
    made->ticketKey.assign((const char *)key.data, key.size);
    // The key now lives in ticketKey, which the destructor wipes; the library's copy is wiped
    // here, since freeing alone would leave it in the heap.
    gnutls_memset(key.data, 0, key.size);
    gnutls_free(key.data);
    made->description = certificateSummary(made->credentials);
    return made;
}

std::shared_ptr<const TlsCredentials> TlsCredentials::client(const std::string &caFile) {
    std::shared_ptr<TlsCredentials> made(new TlsCredentials());
    if (caFile.empty()) {
        // The result is the number of authorities loaded, or a negative error. Zero is refused as
        // well: with no authority, no peer could ever be verified.
        int n = gnutls_certificate_set_x509_system_trust(made->credentials);
        if (n <= 0) {
            // The reason is added only for a negative n; for 0 both strings are empty, as the
            // library would describe 0 as success.
            throw new Exception("No certificate authority found in the system's store%s%s",
                                n < 0 ? ": " : "", n < 0 ? gnutls_strerror(n) : "");
        }
        made->description = "the system's authorities";
        return made;
    }
    std::string why = unreadable(caFile);
    if (!why.empty()) {
        throw new Exception("Cannot read the CA file %s: %s", caFile.c_str(), why.c_str());
    }
    int n = gnutls_certificate_set_x509_trust_file(made->credentials, caFile.c_str(),
                                                   GNUTLS_X509_FMT_PEM);
    if (n <= 0) {
        throw new Exception("No certificate in the CA file %s%s%s", caFile.c_str(),
                            n < 0 ? ": " : "", n < 0 ? gnutls_strerror(n) : "");
    }
    made->description = caFile;
    return made;
}

// ---------------------------------------------------------------- TlsSession

TlsSession::TlsSession(int fd, std::shared_ptr<const TlsCredentials> server)
    : fd(fd), credentials(std::move(server)) {
    // Refuses credentials made by client(), which have neither a certificate to show nor a ticket
    // key.
    if (!credentials || !credentials->isServer) throw new Exception("TLS: no server certificate");
    if (gnutls_init(&session, GNUTLS_SERVER) < 0) {
        session = nullptr;
        throw new Exception("TLS: out of memory");
    }
    gnutls_priority_set_direct(session, kPriority, nullptr);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials->credentials);
    // Clients are not asked for a certificate of their own.
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
    // The datum points straight into ticketKey without a copy; the cast is needed only because the
    // library's struct has no const pointer.
    gnutls_datum_t key = {(unsigned char *)credentials->ticketKey.data(),
                          (unsigned)credentials->ticketKey.size()};
    gnutls_session_ticket_enable_server(session, &key);
    // The library hands this pointer back to the three callbacks as self, so the object must stay
    // at its address while the session lives; copying is deleted in the class.
    gnutls_transport_set_ptr(session, this);
    gnutls_transport_set_pull_function(session, pull);
    gnutls_transport_set_push_function(session, push);
    gnutls_transport_set_pull_timeout_function(session, pullTimeout);
}

TlsSession::TlsSession(int fd, std::shared_ptr<const TlsCredentials> client,
                       const std::string &name, bool verify)
    : fd(fd), credentials(std::move(client)), peerName(name), verifying(verify) {
    if (!credentials) throw new Exception("TLS: no authorities");
    if (gnutls_init(&session, GNUTLS_CLIENT) < 0) {
        session = nullptr;
        throw new Exception("TLS: out of memory");
    }
    gnutls_priority_set_direct(session, kPriority, nullptr);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials->credentials);
    // A name, not an address, goes into the handshake: a server with more
    // than one certificate picks its by it.
    if (!peerName.empty() && !isAddress(peerName)) {
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, peerName.data(), peerName.size());
    }
    // Makes the check part of the handshake, which then fails with a verification error. Without
    // it, handshake() checks afterwards and only records the result.
    if (verifying) gnutls_session_set_verify_cert(session, peerName.c_str(), 0);
    gnutls_transport_set_ptr(session, this);
    gnutls_transport_set_pull_function(session, pull);
    gnutls_transport_set_push_function(session, push);
    gnutls_transport_set_pull_timeout_function(session, pullTimeout);
}

TlsSession::~TlsSession() {
    // The members are destroyed after this body, so the credentials outlive the session that
    // refers to them. The descriptor is left open for its owner.
    if (session) gnutls_deinit(session);
}

// The library asks for a record's header, then for its body: two system
// calls for every 16 KB. One receive of all the socket holds, handed out
// from here, makes it one for many records.
ssize_t TlsSession::pull(void *self, void *buffer, size_t size) {
    auto *s = (TlsSession *)self;
    // The socket is touched only when the buffer is used up. Waiting for more while bytes remain
    // could stall on a peer that has already sent everything.
    if (s->rawStart == s->rawEnd) {
        // Without a deadline there is no poll, and recv waits as long as the socket's own mode and
        // receive time-out allow.
        if (s->readDeadline >= 0) {
            int r = pollRestarting(s->fd, POLLIN, msUntil(s->readDeadline));
            if (r == 0) {
                s->pullWouldBlock = true;
                // The library takes the error from the session rather than from errno; EAGAIN
                // makes it return a result that can be retried instead of failing the session.
                gnutls_transport_set_errno(s->session, EAGAIN);
                return -1;
            }
        }
        if (!s->raw) s->raw = std::make_unique<char[]>(kReadAhead);
        ssize_t n;
        do {
            n = recv(s->fd, s->raw.get(), kReadAhead, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            // Not kept while nothing comes: an idle connection holds no buffer.
            s->raw.reset();
            if (n < 0) {
                int e = errno == EWOULDBLOCK ? EAGAIN : errno;
                if (e == EAGAIN) s->pullWouldBlock = true;
                gnutls_transport_set_errno(s->session, e);
            }
            // A 0 here is the end of the stream, which the library reports as a premature end
            // unless the peer announced its close first.
            return n;
        }
        s->rawStart = 0;
        s->rawEnd = (size_t)n;
    }
    // If 1000 bytes came and the library asks for a 5-byte header, it gets bytes 0 to 4 and
    // rawStart becomes 5; the next call continues there without a system call.
    size_t n = std::min(size, s->rawEnd - s->rawStart);
    memcpy(buffer, s->raw.get() + s->rawStart, n);
    s->rawStart += n;
    // Giving the buffer back as soon as it is drained keeps 64 KB from staying with each quiet
    // connection.
    if (s->rawStart == s->rawEnd) {
        s->rawStart = s->rawEnd = 0;
        s->raw.reset();
    }
    return (ssize_t)n;
}

ssize_t TlsSession::push(void *self, const void *buffer, size_t size) {
    auto *s = (TlsSession *)self;
    // Never blocks: the writer above waits for room with its own time-out.
    ssize_t n;
    do {
        // MSG_DONTWAIT holds even on a blocking socket, and MSG_NOSIGNAL turns a vanished peer
        // into EPIPE instead of a SIGPIPE that would end the process. A short count is fine: the
        // library keeps the rest.
        n = send(s->fd, buffer, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) gnutls_transport_set_errno(s->session, errno == EWOULDBLOCK ? EAGAIN : errno);
    return n;
}

int TlsSession::pullTimeout(void *self, unsigned int ms) {
    auto *s = (TlsSession *)self;
    // Bytes already in raw are invisible to poll, so without this answer the library could time
    // out on data that has arrived.
    if (s->rawStart < s->rawEnd) return 1;
    // The indefinite value is the largest unsigned number, so it must be tested before the cut to
    // int.
    int wait = ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : (ms > 2147483647u ? 2147483647 : (int)ms);
    if (s->readDeadline >= 0) {
        int left = msUntil(s->readDeadline);
        // The shorter limit wins: 5000 ms asked for with 1200 ms left to the deadline waits 1200,
        // and an indefinite wait becomes 1200 too.
        if (wait < 0 || left < wait) wait = left;
    }
    return pollRestarting(s->fd, POLLIN, wait);
}

bool TlsSession::handshake(int ms, std::string &error) {
    // One deadline covers all round trips, so a peer that sends a little at a time cannot stretch
    // the limit. A negative ms counts as 0.
    long long deadline = monotonicNs() + (long long)(ms < 0 ? 0 : ms) * 1000000;
    // Lets pull() and pullTimeout() give up at the same moment, even on a blocking socket.
    readDeadline = deadline;
    int r;
    for (;;) {
        r = gnutls_handshake(session);
        if (r == GNUTLS_E_SUCCESS) break;
        if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
            int left = msUntil(deadline);
            // Leaving with r still at "again" is what selects the time-out message below.
            if (left == 0) break;
            // Direction 1 means the library stopped while sending. As push() never waits, the wait
            // for room happens here; when it stopped while reading, pull() does the waiting.
            if (gnutls_record_get_direction(session) == 1) {
                if (pollRestarting(fd, POLLOUT, left) == 0) break;
            }
            continue;
        }
        // Results that are not fatal, such as a warning alert, leave the session usable, so the
        // handshake is taken up again.
        if (gnutls_error_is_fatal(r) == 0) continue;
        break;
    }
    // Cleared on success and failure alike, or later reads would give up at the handshake's
    // deadline. A deadline set before the handshake is lost as well.
    readDeadline = -1;
    if (r == GNUTLS_E_SUCCESS) {
        // Only a client made with verify false comes here. The handshake still counts as a
        // success, and the finding is left in unverified for the caller to ask for.
        if (!verifying && credentials && !credentials->isServer) {
            unsigned status = 0;
            int v = gnutls_certificate_verify_peers3(
                session, peerName.empty() ? nullptr : peerName.c_str(), &status);
            // A negative v means the check could not be carried out; a nonzero status means it
            // was, and the certificate failed.
            if (v < 0) {
                unverified = gnutls_strerror(v);
            } else if (status != 0) {
                unverified = statusText(status);
            }
        }
        return true;
    }
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
        error = "no handshake within " + std::to_string(ms) + " ms";
    } else if (r == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
        error = statusText(gnutls_session_get_verify_cert_status(session));
    } else if (r == GNUTLS_E_FATAL_ALERT_RECEIVED) {
        error =
            std::string("the peer refused: ") + gnutls_alert_get_name(gnutls_alert_get(session));
    } else {
        error = gnutls_strerror(r);
    }
    return false;
}

ssize_t TlsSession::read(void *buffer, size_t size) {
    for (;;) {
        // Reset before each receive, so that the flag tells only of pulls made during this one.
        pullWouldBlock = false;
        ssize_t r = gnutls_record_recv(session, buffer, size);
        if (r >= 0) return r;
        if (r == GNUTLS_E_INTERRUPTED) continue;
        if (r == GNUTLS_E_AGAIN) {
            // No pull came back empty, so the library only dealt with a message of its own: read
            // on. Otherwise the time is really up and the caller gets EAGAIN, as from a plain
            // socket.
            if (!pullWouldBlock) continue;
            errno = EAGAIN;
            return -1;
        }
        // A peer that closes without saying so ends the stream as a plain
        // one would; what it sent before is complete records, authenticated.
        if (r == GNUTLS_E_PREMATURE_TERMINATION) return 0;
        if (r == GNUTLS_E_REHANDSHAKE) {
            // Renegotiation is refused; the conversation goes on.
            gnutls_alert_send(session, GNUTLS_AL_WARNING, GNUTLS_A_NO_RENEGOTIATION);
            continue;
        }
        // After a fatal error the session cannot go on; anything milder is passed over and the
        // read repeated.
        if (!gnutls_error_is_fatal((int)r)) continue;
        errno = EIO;
        return -1;
    }
}

ssize_t TlsSession::writeSome(const void *buffer, size_t size) {
    // May take less than size, as a record holds at most 16,384 bytes: of 100,000 bytes one call
    // takes no more than that, and the caller comes back with the rest.
    ssize_t r = gnutls_record_send(session, buffer, size);
    if (r >= 0) return r;
    if (r == GNUTLS_E_AGAIN) {
        errno = EAGAIN;
    } else if (r == GNUTLS_E_INTERRUPTED) {
        errno = EINTR;
    } else {
        // Other failures look like a broken connection, which callers of a plain write already
        // handle.
        errno = EPIPE;
    }
    return -1;
}

// With 100 bytes decrypted and 300 still raw this gives 400. The raw part counts record overhead
// too, so use the sum to tell whether something waits, not how much a read will return.
size_t TlsSession::pending() const {
    return gnutls_record_check_pending(session) + (rawEnd - rawStart);
}

void TlsSession::bye() {
    // Closes the sending direction only and ignores the result, since a peer that is already gone
    // needs no farewell.
    gnutls_bye(session, GNUTLS_SHUT_WR);
}

std::string TlsSession::description() const {
    char *text = gnutls_session_get_desc(session);
    // Without a description from the library the log still gets a plain word.
    if (text == nullptr) return "TLS";
    std::string out = text;
    gnutls_free(text);
    return out;
}
