// The server's own small HTTP: a request read from the connection's input
// stream, its answer written to it; an HTTP/1.1 peer's connection stays
// open for its next request, every other one closes after its answer.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "base/socket.h"
#include "base/string.h"

// Splits the request head into words, line ends and the end of input. Reads
// with one byte of look-ahead, so that after a word nothing beyond it has
// been taken from the stream.
class HTTPTokenizer {
  public:
    enum Token { WORD, END_OF_LINE, END_OF_INPUT };
    static constexpr int kMaxWord = 1024;

    explicit HTTPTokenizer(BufferedInputStream &in);
    HTTPTokenizer(const HTTPTokenizer &) = delete;
    HTTPTokenizer &operator=(const HTTPTokenizer &) = delete;

    Token next();
    // The last word; valid until the next call.
    const char *word() const { return text; }
    bool wordIs(const char *s) const;

    // Reads the words up to the end of the line (or of the input) into value,
    // joined by single blanks; words after the first maxWords are read and
    // dropped. eachWord, when given, sees every word kept. Returns the token
    // that ended the line.
    Token readValue(std::string &value, int maxWords,
                    const std::function<void(const char *)> &eachWord = nullptr);

  private:
    int peek();
    void consume() { in.read(); }

    BufferedInputStream &in;
    char text[kMaxWord + 1];
};

class AcceptLanguageList {
  public:
    static constexpr int kMaxEntries = 20;
    struct Entry {
        char language[2];
        // Two blanks when the tag named no country.
        char country[2];
        // Hundredths of the q-value.
        int quality;
        bool hasCountry() const { return country[0] != ' '; }
    };

    AcceptLanguageList();
    AcceptLanguageList(const AcceptLanguageList &other);
    AcceptLanguageList &operator=(const AcceptLanguageList &other);
    ~AcceptLanguageList();

    void add(const char *tag);
    int size() const { return count; }
    const Entry &operator[](int i) const { return entries[i]; }

  private:
    Entry entries[kMaxEntries];
    int count;
};

class HTTPRequest {
  public:
    // Words joined into one header value; later words of the line are dropped.
    static constexpr int kMaxHeaderWords = 1001;
    // A browser sends its request at once; a peer that takes longer only
    // holds a thread.
    static constexpr int kReadTimeoutMs = 30000;

    // Reads the request line and, for GET and HEAD, the headers, within
    // timeoutMs in all. Any other method stops right after its word, leaving
    // the rest of the input to whoever takes the connection over, unless
    // anyMethod asks for the whole head whatever the method (the status port
    // answers every request).
    explicit HTTPRequest(BufferedInputStream &in, int timeoutMs = kReadTimeoutMs,
                         bool anyMethod = false);

    bool isGetOrHead() const;
    // An HTTP/1.1 request without "Connection: close": the peer keeps the
    // connection for its next request. An HTTP/1.0 peer is answered and
    // the connection closes, whatever it asks for.
    bool keepAlive = false;

    String method;
    String uri;
    String protocol;
    String host;
    AcceptLanguageList acceptLanguages;
    String language;
    String country;
};

class HTTPResponse {
  public:
    HTTPResponse();

    void setStatus(int code);
    void setLocation(const String &url);
    void setBody(const String &text, const char *contentType);
    void setFile(const char *path);
    void setFile(const String &path) { setFile(String(path).c_str()); }
    String errorPage() const;

    static HTTPResponse notFound();
    static HTTPResponse notImplemented();
    static HTTPResponse movedPermanently(const String &url);

    // Whether the connection stays open after this answer: asked for, and
    // an answer whose end the peer can tell by its length.
    bool persists() const { return keepAlive && lengthHeader.length() > 0; }

    void sendHeaders(PrintWriter &out) const;
    // The status line and headers, ending in the empty line.
    String head() const;
    void send(PrintWriter &out);

    static const char *contentTypeFor(const String &path);

    int code;
    String statusText;
    String locationHeader;
    String lengthHeader;
    String typeHeader;
    String body;
    // Set from the request: answered as HTTP/1.1 without "Connection:
    // close" when the answer persists().
    bool keepAlive = false;
    // Shared by copies; closed when the last of them goes.
    std::shared_ptr<FILE> file;
    // 64 bits: an image file of the spool may well exceed 2 GB.
    long long bytesSent;
};
