// HTTP on the wire: the request head with its tokenizer and languages,
// and the response.
#include "web/http.h"

#include <vector>

#include <strings.h>
#include <sys/stat.h>

#include <cstring>

#include "base/exception.h"
#include "base/log.h"
#include "base/version.h"

namespace {
const char *const kProduct = "BSTserver";
// Size of the stack buffer through which send() streams a file.
constexpr int kFileBlock = 4096;

bool isLower(int c) {
    return c >= 'a' && c <= 'z';
}
bool isUpper(int c) {
    return c >= 'A' && c <= 'Z';
}
// ASCII only: a byte above 127 must stay what it is, whatever the locale.
int toLowerAscii(int c) {
    // The distance between the cases is 32, so 'A' (65) becomes 'a' (97); digits, punctuation and
    // bytes above 127 pass through unchanged.
    return isUpper(c) ? c + ('a' - 'A') : c;
}
int toUpperAscii(int c) {
    return isLower(c) ? c - ('a' - 'A') : c;
}
bool isDigit(int c) {
    return c >= '0' && c <= '9';
}
}  // namespace

// ---------------------------------------------------------------- HTTPTokenizer

HTTPTokenizer::HTTPTokenizer(BufferedInputStream &in) : in(in) {
    text[0] = 0;
}

// Looks one character ahead without taking it: the mark covers exactly the one read that reset()
// undoes. A negative result means the end of input. Callers must consume() what they accept, or
// the next peek() sees the same character again.
int HTTPTokenizer::peek() {
    in.mark(1);
    int c = in.read();
    in.reset();
    return c;
}

bool HTTPTokenizer::wordIs(const char *s) const {
    return strcmp(text, s) == 0;
}

// Hands out the next token and leaves a word in text, overwriting the previous one. Blanks and
// other control characters only separate tokens, while ':' and ',' are words of their own even
// without spaces around them: "Host: a,b" gives "Host", ":", "a", ",", "b" and then the line end.
HTTPTokenizer::Token HTTPTokenizer::next() {
    for (;;) {
        int c = peek();
        if (c < 0) return END_OF_INPUT;
        if (c == '\n') {
            consume();
            return END_OF_LINE;
        }
        if (c == '\r') {
            consume();
            // CR LF counts as one line end, as do a lone CR and a lone LF. Without this look
            // ahead, the LF of a CR LF would come back as an empty line and end the headers after
            // the first one.
            if (peek() == '\n') consume();
            return END_OF_LINE;
        }
        if (c <= 32) {
            consume();
            continue;
        }
        if (c == ':' || c == ',') {
            consume();
            text[0] = (char)c;
            text[1] = 0;
            return WORD;
        }
        int n = 0;
        // A word longer than kMaxWord is cut, not refused: the rest stays in the stream and comes
        // back as the next word. The limit leaves room in text for the terminating zero.
        while (n < kMaxWord) {
            c = peek();
            // The end of input is negative and so ends a word here too; the following call to
            // next() then reports it.
            if (c <= 32 || c == ':' || c == ',') break;
            consume();
            text[n++] = (char)c;
        }
        text[n] = 0;
        return WORD;
    }
}

// Collects the rest of the line into value, its words joined by single spaces, so "a,b" becomes "a
// , b". Returns the token that stopped it, END_OF_LINE or END_OF_INPUT, which the caller needs to
// tell a whole line from a broken one.
HTTPTokenizer::Token HTTPTokenizer::readValue(std::string &value, int maxWords,
                                              const std::function<void(const char *)> &eachWord) {
    value.clear();
    int words = 0;
    for (;;) {
        Token t = next();
        if (t != WORD) return t;
        // Surplus words are still read, but neither stored nor passed to eachWord, so that the
        // next call to next() starts at the following line.
        if (words >= maxWords) continue;
        if (words > 0) value += ' ';
        value += text;
        words++;
        if (eachWord) eachWord(text);
    }
}

// ---------------------------------------------------------------- AcceptLanguageList

AcceptLanguageList::AcceptLanguageList() : entries(), count(0) {
    logger().trace("AcceptLanguage", "()");
}

AcceptLanguageList::AcceptLanguageList(const AcceptLanguageList &other) : AcceptLanguageList() {
    *this = other;
}

AcceptLanguageList &AcceptLanguageList::operator=(const AcceptLanguageList &other) {
    logger().trace("AcceptLanguage", "operator=");
    if (&other != this) {
        memcpy(entries, other.entries, sizeof entries);
        count = other.count;
    }
    return *this;
}

AcceptLanguageList::~AcceptLanguageList() {
    logger().trace("AcceptLanguage", "~() count = %d", count);
}

// Takes one word such as "de-AT;q=0.8" and files it by quality. Tags that don't begin with two
// ASCII letters are ignored, and once the list is full so is every further tag, whatever its
// quality.
void AcceptLanguageList::add(const char *tag) {
    if (tag == nullptr || count >= kMaxEntries) return;
    size_t len = strlen(tag);
    if (len < 2) return;
    Entry e;
    e.language[0] = (char)toLowerAscii((unsigned char)tag[0]);
    e.language[1] = (char)toLowerAscii((unsigned char)tag[1]);
    if (!isLower(e.language[0]) || !isLower(e.language[1])) return;
    const char *params = tag + 2;
    // More than four characters are needed before tag[3] and tag[4] may be read as a country. If
    // those two are not letters, the whole tag is dropped rather than kept without a country.
    if (len > 4 && (tag[2] == '-' || tag[2] == '_')) {
        e.country[0] = (char)toUpperAscii((unsigned char)tag[3]);
        e.country[1] = (char)toUpperAscii((unsigned char)tag[4]);
        if (!isUpper(e.country[0]) || !isUpper(e.country[1])) return;
        params = tag + 5;
    } else {
        // Two blanks stand for "no country", as in plain "de" or "de;q=0.5".
        e.country[0] = e.country[1] = ' ';
    }

    e.quality = 100;
    // Quality is kept as an integer from 0 to 100: ";q=0.8" gives 80, ";q=0.85" and ";q=0.857"
    // both give 85, ";q=1" gives 100. Without this parameter it stays at 100.
    if (strncmp(params, ";q=", 3) == 0) {
        const char *q = params + 3;
        while (*q == '0') q++;
        int whole = 0;
        // Anything from 1 up is full quality; no need to read further digits.
        while (isDigit(*q)) {
            // Leading zeros are already skipped, so the first digit alone shows that the value is
            // at least 1; keeping only that one means a long run of digits cannot overflow.
            if (whole == 0) whole = *q - '0';
            q++;
        }
        int hundredths = 0;
        if (*q == '.') {
            q++;
            if (isDigit(*q)) {
                hundredths = (*q++ - '0') * 10;
                if (isDigit(*q)) hundredths += *q - '0';
            }
        }
        e.quality = whole > 0 ? 100 : hundredths;
    }

    int at = 0;
    while (at < count && entries[at].quality >= e.quality) at++;
    // Entries stay sorted by falling quality, and equal ones keep the order they came in: adding
    // 80 to 100, 80, 50 puts it at index 2 and moves the 50 to 3. The check for a full list above
    // guarantees the free slot this move needs.
    memmove(entries + at + 1, entries + at, sizeof(Entry) * (count - at));
    entries[at] = e;
    count++;
    logger().trace("AcceptLanguage", "%c%c%c%c %d", e.language[0], e.language[1], e.country[0],
                   e.country[1], e.quality);
}

// ---------------------------------------------------------------- HTTPRequest

namespace {

// The deadline holds for the request head only: whoever takes the
// connection over afterwards reads at its own pace.
class HeadDeadline {
  public:
    HeadDeadline(BufferedInputStream &in, int ms) : in(in), ms(ms) { in.setDeadline(ms); }
    // A copy's destructor would lift the deadline while the original still relies on it.
    HeadDeadline(const HeadDeadline &) = delete;
    HeadDeadline &operator=(const HeadDeadline &) = delete;
    // Runs on normal return, on the early return for other methods and when fail() throws, so the
    // stream never keeps the deadline of the head.
    ~HeadDeadline() { in.setDeadline(-1); }
    // A syntax error that is really the peer's silence is reported as such.
    [[noreturn]] void fail(const char *message) const {
        if (in.timedOut()) {
            throw new Exception("HTTPRequest: no complete request within %d ms", ms);
        }
        throw new Exception("%s", message);
    }

  private:
    BufferedInputStream &in;
    int ms;
};

}  // namespace

// Reads the head in wire order and throws an Exception by pointer, which the catcher must delete,
// if it is malformed, incomplete or late.
HTTPRequest::HTTPRequest(BufferedInputStream &in, int timeoutMs, bool anyMethod) {
    HeadDeadline deadline(in, timeoutMs);
    HTTPTokenizer tokens(in);
    if (tokens.next() != HTTPTokenizer::WORD) deadline.fail("method expected");
    method = tokens.word();
    // Here only method has been read; the rest of the head is still in the stream. Callers that
    // pass anyMethod as false must check isGetOrHead() before they use the other fields.
    if (!isGetOrHead() && !anyMethod) return;
    if (tokens.next() != HTTPTokenizer::WORD) deadline.fail("URI expected");
    uri = tokens.word();
    if (tokens.next() != HTTPTokenizer::WORD) deadline.fail("protocol expected");
    protocol = tokens.word();
    if (tokens.next() != HTTPTokenizer::END_OF_LINE) deadline.fail("EOL expected");
    // Only HTTP/1.1 starts out as persistent. A "close" in a Connection header can switch this off
    // below, but no header switches it on.
    keepAlive = protocol.equals("HTTP/1.1");

    std::string name;
    std::string value;
    for (;;) {
        HTTPTokenizer::Token t = tokens.next();
        if (t == HTTPTokenizer::END_OF_LINE) break;
        if (t == HTTPTokenizer::END_OF_INPUT) deadline.fail(": expected");
        // Copied, because the tokens that follow overwrite the tokenizer's text.
        name = tokens.word();
        if (tokens.next() != HTTPTokenizer::WORD || !tokens.wordIs(":")) {
            deadline.fail(": expected");
        }
        bool isHost = strcasecmp(name.c_str(), "Host") == 0;
        bool isLanguages = strcasecmp(name.c_str(), "Accept-Language") == 0;
        bool isConnection = strcasecmp(name.c_str(), "Connection") == 0;
        // A repeated Host header replaces the earlier one, even if its value is empty.
        if (isHost) host = "";
        bool first = true;
        t = tokens.readValue(value, kMaxHeaderWords, [&](const char *word) {
            // The tokenizer splits at ':', so the first word of "example.org:8080" is the name
            // without the port.
            if (isHost && first) host = word;
            if (isLanguages && strcmp(word, ",") != 0) acceptLanguages.add(word);
            if (isConnection && strcasecmp(word, "close") == 0) keepAlive = false;
            first = false;
        });
        logger().trace("HTTPRequest", "- <%s> <%s>", name.c_str(), value.c_str());
        // The peer went away inside the head: there is nobody to answer.
        if (t == HTTPTokenizer::END_OF_INPUT) deadline.fail(": expected");
    }
}

bool HTTPRequest::isGetOrHead() const {
    return method.equalsIgnoreCase("GET") || method.equalsIgnoreCase("HEAD");
}

// ---------------------------------------------------------------- HTTPResponse

HTTPResponse::HTTPResponse() : code(200), statusText("OK"), bytesSent(0) {}

// A code without a case here keeps the previous statusText, so a new status needs its own entry.
void HTTPResponse::setStatus(int newCode) {
    code = newCode;
    switch (newCode) {
        case 200:
            statusText = "OK";
            break;
        case 301:
            statusText = "Moved Permanently";
            break;
        case 404:
            statusText = "Not Found";
            break;
        case 501:
            statusText = "Not Implemented";
            break;
        default:
            break;
    }
}

void HTTPResponse::setLocation(const String &url) {
    // Each header field holds a complete line with its CR LF, or nothing if never set, so head()
    // can simply join them.
    locationHeader = String::empty + "Location: " + url + "\r\n";
}

// Shares the length and type headers with setFile(): a response carries either a body or a file,
// not both.
void HTTPResponse::setBody(const String &text, const char *contentType) {
    lengthHeader = String::empty + "Content-Length: " + text.length() + "\r\n";
    typeHeader = String::empty + "Content-Type: " + contentType + "\r\n";
    body = text;
}

const char *HTTPResponse::contentTypeFor(const String &path) {
    static const struct {
        const char *ending;
        const char *type;
    } types[] = {
        {".html", "text/html"},        {".ico", "image/x-icon"},
        {".jar", "application/x-jar"}, {".jnlp", "application/x-java-jnlp-file"},
        {".png", "image/png"},         {".gif", "image/gif"},
        {".java", "text/plain"},       {".txt", "text/plain"},
    };
    for (auto &t : types) {
        if (path.endsWith(t.ending)) return t.type;
    }
    return "application/octet-stream";
}

void HTTPResponse::setFile(const char *path) {
    // The "e" flag closes the descriptor on exec, so child programs don't inherit it. The size is
    // then taken from the open file, not from the path a second time.
    FILE *f = fopen(path, "re");
    struct stat st;
    bool statted = f && fstat(fileno(f), &st) == 0;
    // A directory opens but cannot be read: its size would announce bytes
    // that never come.
    if (f && statted && S_ISDIR(st.st_mode)) {
        fclose(f);
        f = nullptr;
    }
    if (f == nullptr) throw new Exception(String::empty + "Cannot open " + path);
    // Copies of the response share this handle and its read position; the last one to go closes
    // it.
    file.reset(f, [](FILE *p) { fclose(p); });
    long long size = statted ? (long long)st.st_size : 0;
    lengthHeader = String::empty + "Content-Length: " + size + "\r\n";
    typeHeader = String::empty + "Content-Type: " + contentTypeFor(String(path)) + "\r\n";
}

// Uses code and statusText, so setStatus() must come first.
String HTTPResponse::errorPage() const {
    // A valid page a phone shows at its width, with the way back; the site's
    // own 404 page (in its frame, translated) comes from the web root.
    return String(String::empty + "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n" +
                  "<meta charset=\"utf-8\">\n" +
                  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n" +
                  "<title>" + statusText + "</title>\n</head>\n" + "<body>\n<main>\n<h1>Error " +
                  code + ": " + statusText + "</h1>\n" +
                  "<p><a href=\"/\">Status of the burning station</a></p>\n</main>\n</body>\n" +
                  "</html>\n");
}

HTTPResponse HTTPResponse::notFound() {
    HTTPResponse r;
    r.setStatus(404);
    r.setBody(r.errorPage(), "text/html");
    return r;
}

HTTPResponse HTTPResponse::notImplemented() {
    HTTPResponse r;
    r.setStatus(501);
    r.setBody(r.errorPage(), "text/html");
    return r;
}

HTTPResponse HTTPResponse::movedPermanently(const String &url) {
    HTTPResponse r;
    r.setStatus(301);
    r.setLocation(url);
    r.setBody(r.errorPage(), "text/html");
    return r;
}

// A persistent connection is answered as HTTP/1.1, where staying open is the default; otherwise
// the reply is HTTP/1.0 with an explicit close. The empty line at the end separates the head from
// the body.
String HTTPResponse::head() const {
    if (persists()) {
        return String(String::empty + "HTTP/1.1 " + code + " " + statusText + "\r\n" +
                      locationHeader + "Server: " + kProduct + "/" + kVersion + "\r\n" +
                      lengthHeader + typeHeader + "\r\n");
    }
    return String(String::empty + "HTTP/1.0 " + code + " " + statusText + "\r\n" + locationHeader +
                  "Server: " + kProduct + "/" + kVersion + "\r\n" + "Connection: close\r\n" +
                  lengthHeader + typeHeader + "\r\n");
}

void HTTPResponse::sendHeaders(PrintWriter &out) const {
    out.print(head());
    out.flush();
}

void HTTPResponse::send(PrintWriter &out) {
    // Head and body leave together: apart, each was a segment and a system
    // call of its own for every page.
    if (!file && body.length() > 0) {
        String status = head();
        // Has one byte more than is sent; write() gets the two lengths without it.
        std::vector<char> all(static_cast<size_t>(status.length() + body.length()) + 1);
        status.getBuffer().copyTo(all.data());
        body.getBuffer().copyTo(all.data() + status.length());
        out.write(all.data(), 0, status.length() + body.length());
    } else {
        sendHeaders(out);
        out.print(body);
    }
    // Counts body and file bytes but not the head, and starts anew with each call.
    bytesSent = body.length();
    if (file) {
        char block[kFileBlock];
        size_t n;
        // A file of 10000 bytes goes out as 4096, 4096 and 1808. Reading moves the shared
        // position, so a second send() would find the file at its end.
        while ((n = fread(block, 1, sizeof block, file.get())) > 0) {
            out.write(block, 0, (int)n);
            bytesSent += (long long)n;
        }
    }
    out.flush();
}
