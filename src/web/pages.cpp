// Serves the configuration directory to browsers: routes and refusals,
// templates filled with variables, markers, header, footer and translations,
// the generated about page and the configuration error section.
#include "web/pages.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/exception.h"
#include "base/log.h"
#include "base/socket.h"
#include "base/string.h"
#include "config/config.h"
#include "config/config_document.h"
#include "server/context.h"

namespace {

const char *const kProduct = "BSTserver";
const char *const kVersion = "2.5.1b";
const char *const kAuthor = "the BSTserver developers";
const char *const kAuthorHome = "https://bstserver.example.org/team.html";
const char *const kProjectHome = "https://bstserver.example.org/";
const char *const kCredit = "written by";
constexpr int kMaxInterval = 3600;

std::string text(const String &s) {
    String copy(s);
    return copy.c_str();
}

bool isFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool isDirectory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// std::string::find stops at every first letter of the marker and compares
// from there; a page has hundreds of '<', and is searched for some thirty
// markers each time it is served. This looks at sixteen places at a time
// for the marker's first and last letters at once, which together are rare.
size_t findText(const std::string &page, const char *marker, size_t length, size_t from = 0) {
    if (length < 2) return page.find(marker, from, length);
    if (from > page.size() || page.size() - from < length) return std::string::npos;
    using Lanes = unsigned char __attribute__((vector_size(16)));
    const char *text = page.data();
    const size_t lastStart = page.size() - length;
    const auto firstLetter = static_cast<unsigned char>(marker[0]);
    const auto lastLetter = static_cast<unsigned char>(marker[length - 1]);
    Lanes first, last;
    for (int k = 0; k < 16; k++) {
        first[k] = firstLetter;
        last[k] = lastLetter;
    }
    auto matches = [&](size_t at) {
        return std::memcmp(text + at + 1, marker + 1, length - 2) == 0;
    };
    size_t at = from;
    for (; at + 16 <= lastStart + 1; at += 16) {
        Lanes starts, ends;
        std::memcpy(&starts, text + at, 16);
        std::memcpy(&ends, text + at + length - 1, 16);
        auto hits = (starts == first) & (ends == last);
        uint64_t halves[2];
        std::memcpy(halves, &hits, sizeof halves);
        if ((halves[0] | halves[1]) == 0) continue;
        for (int k = 0; k < 16; k++) {
            if (hits[k] && matches(at + k)) return at + k;
        }
    }
    for (; at <= lastStart; at++) {
        if (static_cast<unsigned char>(text[at]) == firstLetter &&
            static_cast<unsigned char>(text[at + length - 1]) == lastLetter && matches(at))
            return at;
    }
    return std::string::npos;
}

size_t findText(const std::string &page, const std::string &marker, size_t from = 0) {
    return findText(page, marker.data(), marker.size(), from);
}

bool contains(const std::string &page, const char *marker) {
    return findText(page, marker, std::strlen(marker)) != std::string::npos;
}

std::string twoDigits(int n) {
    char buf[16];
    snprintf(buf, sizeof buf, "%02d", n);
    return buf;
}

// "ll" or "ll_CC" of one accepted language.
std::string localeOf(const AcceptLanguageList::Entry &e) {
    std::string s(e.language, 2);
    if (e.hasCountry()) s += "_" + std::string(e.country, 2);
    return s;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Replaces every occurrence of from until none is left: "///" needs two passes
// of "//", "/././" two of "/./".
void reduce(std::string &path, const std::string &from, const std::string &to) {
    size_t at;
    while ((at = path.find(from)) != std::string::npos) path.replace(at, from.size(), to);
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string hintToHtml(const std::string &hint) {
    std::string html = htmlEscape(hint);
    // The markup the configuration checks write their hints with; nothing
    // with an attribute an outsider could fill.
    static const char *const kTags[] = {
        "<ul>",  "</ul>", "<li>",  "</li>",    "<b>",
        "</b>",  "<br>",  "<pre>", "</pre>",   "<tr>",
        "</tr>", "<td>",  "</td>", "</table>", "<table bgcolor=#E0E0E0 cellpadding=10 width=100%>",
    };
    for (const char *tag : kTags) {
        std::string escaped = htmlEscape(tag);
        size_t at = 0;
        while ((at = html.find(escaped, at)) != std::string::npos) {
            html.replace(at, escaped.size(), tag);
            at += strlen(tag);
        }
    }
    // A check that brings its own grey block of commands gets the page's.
    HTTPPages::replaceAll(html, "<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td>",
                          "<div class=\"command\">");
    HTTPPages::replaceAll(html, "</td></tr></table>", "</div>");
    size_t open = html.find('[');
    if (open != std::string::npos) html.replace(open, 1, "\n<code class=\"command\">");
    size_t close = html.find(']');
    if (close != std::string::npos) html.replace(close, 1, "</code>\n");
    return html;
}

bool normalizeUri(const std::string &uri, std::string &path, std::string &query) {
    size_t q = uri.find('?');
    std::string raw = uri.substr(0, q);
    query = q == std::string::npos ? "" : uri.substr(q + 1);
    path.clear();
    for (size_t i = 0; i < raw.size(); i++) {
        int high, low;
        if (raw[i] == '%' && i + 2 < raw.size() && (high = hexValue(raw[i + 1])) >= 0 &&
            (low = hexValue(raw[i + 2])) >= 0) {
            path += (char)(high * 16 + low);
            i += 2;
        } else {
            path += raw[i];
        }
    }
    for (char c : path) {
        unsigned char u = (unsigned char)c;
        if (u < 32 || u == 127) return false;
    }
    if (path.empty() || path[0] != '/') return false;
    reduce(path, "//", "/");
    reduce(path, "/./", "/");
    if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0) path.pop_back();
    return path.find("..") == std::string::npos;
}

int refreshInterval(const std::string &query) {
    const char *prefix = "interval=";
    if (query.compare(0, strlen(prefix), prefix) != 0) return 0;
    std::string digits = query.substr(strlen(prefix));
    if (digits.empty() || digits.size() > 4) return 0;
    int n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= kMaxInterval ? n : 0;
}

std::string localizedName(const std::string &path, const std::string &suffix) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return path + "_" + suffix;
    }
    return path.substr(0, dot) + "_" + suffix + path.substr(dot);
}

// ---------------------------------------------------------------- HTTPPages

HTTPPages::HTTPPages(WebContext &w) : web(w), interval(0) {}

std::string HTTPPages::root() const {
    std::string dir = web.config.configDir();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir.empty() ? "." : dir;
}

void HTTPPages::replaceAll(std::string &page, const std::string &marker, const std::string &with) {
    logger().trace("HTTPServer", "replace %d", (int)page.size());
    if (marker.empty()) return;
    size_t at = findText(page, marker);
    if (at == std::string::npos) return;
    std::string out;
    out.reserve(page.size() + with.size());
    size_t from = 0;
    long long length = (long long)page.size();
    while (at != std::string::npos) {
        out.append(page, from, at - from);
        out += with;
        from = at + marker.size();
        length += (long long)with.size() - (long long)marker.size();
        logger().trace("HTTPServer", "replace2 %lld", length);
        at = findText(page, marker, from);
    }
    out.append(page, from, std::string::npos);
    page.swap(out);
}

HTTPResponse HTTPPages::answer(HTTPRequest &request, bool &refused) {
    refused = false;
    interval = 0;
    std::string query;
    if (!normalizeUri(text(request.uri), uri, query)) {
        refused = true;
        return notFound(request);
    }
    std::string dir = root();
    if (uri == "/emberdesk/4netscape.html" && !isFile(dir + "/emberdesk/4netscape/swing.jar")) {
        uri = "/emberdesk/4netscape/swing.html";
    }
    if (uri == "/" || uri == "/index.html") uri = "/status.html";
    if (uri.rfind("/accounts", 0) == 0 || uri.rfind("/export", 0) == 0 ||
        uri.rfind("/messages", 0) == 0 || (uri.rfind("/config", 0) == 0 && uri != "/config.html") ||
        uri.rfind("/job.html", 0) == 0) {
        refused = true;
        return notFound(request);
    }
    if (uri == "/status.html") interval = refreshInterval(query);
    if (uri == "/status.json" || uri == "/metrics") {
        StatusTables *t = web.tables.load();
        if (t == nullptr) throw new Exception("no status");
        HTTPResponse response;
        if (uri == "/status.json") {
            response.setBody(String(t->statusJson().c_str()), "application/json");
        } else {
            // The counters of the program itself, which a public page
            // has no use for.
            std::string figures = t->metrics();
            figures +=
                "# HELP bst_text_buffers Text buffers alive now.\n"
                "# TYPE bst_text_buffers gauge\n"
                "bst_text_buffers " +
                std::to_string(StringBuffer::aliveCount()) +
                "\n# HELP bst_text_buffers_created_total Text buffers made since start-up.\n"
                "# TYPE bst_text_buffers_created_total counter\n"
                "bst_text_buffers_created_total " +
                std::to_string(StringBuffer::createdCount()) +
                "\n# HELP bst_status_pages_total Status pages built since start-up.\n"
                "# TYPE bst_status_pages_total counter\n"
                "bst_status_pages_total " +
                std::to_string(web.statusCounter.load()) + "\n";
            response.setBody(String(figures.c_str()), "text/plain; version=0.0.4");
        }
        return response;
    }

    if (uri.rfind("/job/", 0) == 0) return jobPage(request, query, refused);

    std::string path = dir + uri;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (isDirectory(path)) path += "/index.html";

    HTTPResponse response;
    bool html = path.size() >= 5 && path.compare(path.size() - 5, 5, ".html") == 0;
    bool jnlp = path.size() >= 5 && path.compare(path.size() - 5, 5, ".jnlp") == 0;
    if (!html && !jnlp) {
        response.setFile(path.c_str());
        return response;
    }
    std::string page = buildPage(request, path);
    response.setBody(String(page.c_str()), html ? "text/html" : "application/x-java-jnlp-file");
    return response;
}

void HTTPPages::serveGet(Socket &connection, HTTPRequest &request, PrintWriter &out) {
    std::string peer = text(connection.getPeerAddress());
    viaTls = connection.getTls() != nullptr;
    std::string port = connectionPortLabel(connection.getFd(), viaTls);
    viaPort = atoi(port.c_str() + 4);
    logger().log(4, String::empty + peer.c_str() + " <" + request.method + "> <" + request.uri +
                        "> <" + request.protocol + ">");
    bool refused = false;
    HTTPResponse response;
    try {
        response = answer(request, refused);
    } catch (Exception *e) {
        // A file that is not there (or a page that cannot be made): the
        // site's 404 page, and no access line, as for what is refused.
        std::unique_ptr<Exception> owned(e);
        logger().log(4, String::empty + e->message);
        response = notFound(request);
        refused = true;
    }
    response.keepAlive = request.keepAlive;
    // The caller reads the next request only after an answer that persists.
    request.keepAlive = response.persists();
    bool head = request.method.equalsIgnoreCase("HEAD");
    if (refused) {
        // Kept out of reach: no access line tells which of these exist.
        if (head) {
            response.sendHeaders(out);
        } else {
            response.send(out);
        }
        return;
    }
    try {
        if (head) {
            response.sendHeaders(out);
        } else {
            response.send(out);
        }
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        logger().log(2, String::empty + e->message);
        request.keepAlive = false;
    }
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char when[64];
    snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    logger().log(1, String::empty + peer.c_str() + " - - [" + when + "] \"" + request.method + " " +
                        uri.c_str() + " " + request.protocol + "\" " + response.code + " " +
                        response.bytesSent + " " + port.c_str());
    logger().log(4, "HTTPServer::run() OK");
}

// Digits only, a number this run of the daemon handed out and still keeps:
// anything else is the site's 404 page.
HTTPResponse HTTPPages::jobPage(HTTPRequest &request, const std::string &query, bool &refused) {
    std::string digits = uri.substr(5);
    bool json = digits.size() > 5 && digits.compare(digits.size() - 5, 5, ".json") == 0;
    if (json) digits.resize(digits.size() - 5);
    bool plain = !digits.empty() && digits.size() <= 9 && digits[0] != '0' &&
                 digits.find_first_not_of("0123456789") == std::string::npos;
    // As for a file that is not there: no access line.
    auto missing = [&] {
        refused = true;
        return notFound(request);
    };
    StatusTables *t = web.tables.load();
    if (!plain || t == nullptr) return missing();
    int number = std::stoi(digits);
    HTTPResponse response;
    if (json) {
        std::string doc = t->jobJson(number);
        if (doc.empty()) return missing();
        response.setBody(String(doc.c_str()), "application/json");
        return response;
    }
    std::string rows = t->jobSection(number);
    if (rows.empty()) return missing();
    std::string routed = uri;
    uri = "/job.html";
    jobNumber = digits;
    jobRows = rows;
    std::string page;
    try {
        // Without scripts the page may still refresh itself, as the status page does.
        interval = refreshInterval(query);
        page = buildPage(request, root() + uri);
    } catch (Exception *) {
        uri = routed;
        throw;
    }
    uri = routed;
    response.setBody(String(page.c_str()), "text/html");
    return response;
}

HTTPResponse HTTPPages::notFound(HTTPRequest &request) {
    HTTPResponse response = HTTPResponse::notFound();
    std::string routed = uri;
    int refreshing = interval;
    // Made as a page of its own: none of the status or about page's parts.
    uri = "/404.html";
    interval = 0;
    try {
        std::string page = buildPage(request, root() + uri);
        response.setBody(String(page.c_str()), "text/html");
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
    }
    uri = routed;
    interval = refreshing;
    return response;
}

std::string HTTPPages::transportNote() {
    if (viaTls) {
        return "<p id=\"transport\" class=\"tls\"><i18n>This page came encrypted (TLS).</i18n></p>";
    }
    std::string note =
        "<p id=\"transport\" class=\"plain\"><i18n>This page came unencrypted.</i18n>";
    const char *url = web.config.getActiveText("tlsURL");
    if (url != nullptr && *url != 0) {
        note += std::string(" <a href=\"") + htmlEscape(url) +
                "\"><i18n>Use the encrypted address</i18n></a>";
    }
    return note + "</p>";
}

// One branch per page; not yet a table.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
std::string HTTPPages::buildPage(HTTPRequest &request, const std::string &path) {
    Config &cfg = web.config;
    std::string page = loadLocalized(request, path);
    if (uri == "/about.html") page = aboutPage();
    if (uri == "/status.html") {
        int n = web.statusCounter.fetch_add(1) + 1;
        replaceAll(page, "@STATUSNO@", std::to_string(n));
        replaceAll(page, "<!-- transport -->", transportNote());
        std::string error = configErrorSection();
        if (!error.empty()) {
            replaceAll(page, "<!-- status -->", error);
        } else {
            StatusTables *t = web.tables.load();
            replaceAll(page, "<!-- CDROMs -->", t ? t->readersTable() : "");
            replaceAll(page, "<!-- connects -->", t ? t->connectionsTable() : "");
            replaceAll(page, "<!-- sessions -->", t ? t->sessionsTable() : "");
            replaceAll(page, "<!-- store -->", t ? t->storeTable() : "");
            replaceAll(page, "<!-- statistics -->", t ? t->statisticsTable() : "");
            replaceAll(page, "<!-- writers -->", t ? t->writersTable() : "");
            replaceAll(page, "<!-- queue -->", t ? t->queueTable() : "");
        }
    }
    if (uri == "/job.html") {
        replaceAll(page, "@JOB@", jobNumber);
        replaceAll(page, "<!-- job -->", jobRows);
    }
    if (uri == "/config.html") {
        std::string settings;
        {
            // From one snapshot: a reload that runs meanwhile shows on the next request.
            std::unique_ptr<String> document(ConfigDocument(cfg.settings()).page());
            settings = document->c_str();
        }
        // Only the document's body goes into the template: a page inside
        // a page would carry a second head, header and footer.
        size_t body = settings.find("<body>");
        size_t end = settings.rfind("</body>");
        if (body != std::string::npos && end != std::string::npos && end > body) {
            settings = settings.substr(body + 6, end - body - 6);
        }
        replaceAll(page, "<!-- config -->", settings);
    }
    std::string dir = root();
    replaceAll(page, "@CONFIGDIR@", htmlEscape(dir));
    if (contains(page, "<head>")) {
        std::string head = optionalTemplate(request, dir + "/head");
        if (!head.empty()) replaceAll(page, "<head>", head);
        if (interval > 0) {
            std::string n = std::to_string(interval);
            replaceAll(page, "<head>",
                       "<head>\n<meta http-equiv=\"Refresh\" content=\"" + n +
                           "; url=" + (viaTls ? "https" : "http") +
                           "://@SERVER@:@PORT@/status.html?interval=" + n + "\">");
        }
    }
    if (contains(page, "<body>")) {
        std::string header = optionalTemplate(request, dir + "/header");
        if (!header.empty()) replaceAll(page, "<body>", header);
        std::string footer = optionalTemplate(request, dir + "/footer");
        if (!footer.empty()) replaceAll(page, "</body>", footer);
    }
    replaceAll(page, "@AUTHOR@", kAuthor);
    replaceAll(page, "@AUTHORHOME@", kAuthorHome);
    if (cfg.settings().logoURL != nullptr) {
        replaceAll(
            page, "<!-- logo -->",
            std::string("<img src=\"") + htmlEscape(cfg.settings().logoURL) + "\" alt=\"\">");
    }
    if (contains(page, "@LANGUAGE@")) {
        chooseClientLanguage(request);
        replaceAll(page, "@LANGUAGE@", text(request.language));
        replaceAll(page, "@COUNTRY@", text(request.country));
    }
    if (contains(page, "@LOCALES@")) {
        std::string locales;
        for (int i = 0; i < request.acceptLanguages.size(); i++) {
            if (i > 0) locales += ", ";
            locales += localeOf(request.acceptLanguages[i]);
        }
        replaceAll(page, "@LOCALES@", locales);
    }
    std::string host = text(request.host);
    if (!host.empty()) replaceAll(page, "@SERVER@", htmlEscape(host));
    if (contains(page, "@PORT@")) {
        // Links stay on the port the viewer came to.
        int port = viaPort > 0 ? viaPort : cfg.getActiveInt("portNo");
        replaceAll(page, "@PORT@", std::to_string(port));
    }
    replaceAll(page, "@PRODUCT@", kProduct);
    replaceAll(page, "@PROJECTHOME@", kProjectHome);
    replaceAll(page, "<!-- StringBufferExisting -->", std::to_string(StringBuffer::aliveCount()));
    replaceAll(page, "<!-- StringBufferNo -->", std::to_string(StringBuffer::createdCount()));
    replaceAll(page, "@VERSION@", kVersion);
    if (contains(page, "<i18n>")) translate(request, page);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    if (contains(page, "<dd/>")) {
        replaceAll(page, "<yyyy/>", std::to_string(tm.tm_year + 1900));
        replaceAll(page, "<mm/>", twoDigits(tm.tm_mon + 1));
        replaceAll(page, "<dd/>", twoDigits(tm.tm_mday));
    }
    if (contains(page, "<time/>")) {
        replaceAll(page, "<time/>",
                   twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec));
    }
    if (contains(page, "<zone/>")) {
        char zone[16];
        if (strftime(zone, sizeof zone, "%Z", &tm) == 0) zone[0] = 0;
        replaceAll(page, "<zone/>", zone);
    }
    if (contains(page, "utf-8")) {
        // The built-in texts are Latin-1; their one non-ASCII letter is ö.
        std::string converted;
        converted.reserve(page.size());
        for (char c : page) {
            if ((unsigned char)c == 0xF6) {
                converted += "\xC3\xB6";
            } else {
                converted += c;
            }
        }
        page.swap(converted);
    }
    return page;
}

std::string HTTPPages::loadLocalized(HTTPRequest &request, const std::string &path) {
    std::shared_ptr<const std::string> content;
    for (int i = 0; i < request.acceptLanguages.size(); i++) {
        const AcceptLanguageList::Entry &e = request.acceptLanguages[i];
        if ((content = web.files.text(localizedName(path, localeOf(e))))) return *content;
        // English is the language of the plain files, British or American.
        if (e.language[0] == 'e' && e.language[1] == 'n' && (content = web.files.text(path))) {
            return *content;
        }
    }
    if ((content = web.files.text(path))) return *content;
    throw new Exception(String::empty + "Cannot open " + path.c_str());
}

std::string HTTPPages::optionalTemplate(HTTPRequest &request, const std::string &path) {
    try {
        return loadLocalized(request, path);
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        // Pages do without a head, header or footer of their own.
        return "";
    }
}

std::vector<std::shared_ptr<const PageFiles::Messages>> HTTPPages::messageTables(
    HTTPRequest &request) {
    std::vector<std::shared_ptr<const Messages>> tables;
    std::string base = root() + "/messages";
    for (int i = 0; i < request.acceptLanguages.size(); i++) {
        const AcceptLanguageList::Entry &e = request.acceptLanguages[i];
        if (auto m = web.files.messages(base + "_" + localeOf(e))) {
            tables.push_back(std::move(m));
        } else if (e.language[0] == 'e' && e.language[1] == 'n') {
            // English is the plain file: a browser that prefers it to the
            // languages after it must not get theirs.
            break;
        }
    }
    if (auto plain = web.files.messages(base)) tables.push_back(std::move(plain));
    return tables;
}

namespace {

const std::string kOpenTag = "<i18n>";
const std::string kCloseTag = "</i18n>";

const std::string *lookUp(const std::vector<std::shared_ptr<const PageFiles::Messages>> &tables,
                          const std::string &key) {
    for (const auto &m : tables) {
        auto found = m->find(key);
        if (found != m->end()) return &found->second;
    }
    return nullptr;
}

// Whether text ends with the start of a tag ("<", "<i" … "<i18n"), which
// what follows it could complete.
bool endsInAnOpenTag(const std::string &text) {
    for (size_t k = 1; k < kOpenTag.size() && k <= text.size(); k++) {
        if (text.compare(text.size() - k, k, kOpenTag, 0, k) == 0) return true;
    }
    return false;
}

// Translation in place from searchFrom on, n translations made so far.
// Everything before the last key's place is free of tags, but for what
// removing a tag may have joined up across it: the search goes on from
// just before it, so a value holding a key is translated in turn.
void translateInPlace(const std::vector<std::shared_ptr<const PageFiles::Messages>> &tables,
                      std::string &page, size_t searchFrom, int n) {
    for (; n < HTTPPages::kMaxTranslations; n++) {
        size_t start = findText(page, kOpenTag, searchFrom);
        if (start == std::string::npos) break;
        page.erase(start, kOpenTag.size());
        size_t end = findText(page, kCloseTag, start);
        if (end == std::string::npos) break;
        page.erase(end, kCloseTag.size());
        if (const std::string *value = lookUp(tables, page.substr(start, end - start))) {
            page.replace(start, end - start, *value);
        }
        searchFrom = start >= kOpenTag.size() ? start - (kOpenTag.size() - 1) : 0;
    }
}

}  // namespace

void HTTPPages::translate(HTTPRequest &request, std::string &page) {
    std::vector<std::shared_ptr<const Messages>> tables = messageTables(request);
    // Erasing and replacing in place moved the rest of the page for every
    // tag, which made a page of many texts cost its length times their
    // number. The page is copied once instead, as long as what a key puts in
    // cannot start a tag (no '<' in it, and no start of one before it);
    // where it could, the rest is done in place as before, with the same
    // result.
    std::string out;
    out.reserve(page.size() + page.size() / 4);
    size_t pos = 0;
    for (int n = 0; n < kMaxTranslations; n++) {
        size_t start = findText(page, kOpenTag, pos);
        if (start == std::string::npos) break;
        size_t keyStart = start + kOpenTag.size();
        size_t end = findText(page, kCloseTag, keyStart);
        out.append(page, pos, start - pos);
        if (end == std::string::npos) {
            pos = keyStart;
            break;
        }
        std::string key = page.substr(keyStart, end - keyStart);
        const std::string *value = lookUp(tables, key);
        const std::string &put = value ? *value : key;
        pos = end + kCloseTag.size();
        if (put.find('<') != std::string::npos || endsInAnOpenTag(out)) {
            size_t at = out.size();
            out += put;
            out.append(page, pos, std::string::npos);
            page.swap(out);
            translateInPlace(tables, page, at >= kOpenTag.size() ? at - (kOpenTag.size() - 1) : 0,
                             n + 1);
            return;
        }
        out += put;
    }
    out.append(page, pos, std::string::npos);
    page.swap(out);
}

void HTTPPages::chooseClientLanguage(HTTPRequest &request) {
    if (request.language.length() > 0) return;
    std::string base = root() + "/emberdesk/i18n/Messages_";
    for (int i = 0; i < request.acceptLanguages.size(); i++) {
        const AcceptLanguageList::Entry &e = request.acceptLanguages[i];
        if (!isFile(base + localeOf(e) + ".properties")) continue;
        request.language = std::string(e.language, 2).c_str();
        request.country = e.hasCountry() ? std::string(e.country, 2).c_str() : "";
        return;
    }
}

std::string HTTPPages::aboutPage() {
    Config &cfg = web.config;
    // One snapshot: the versions one reload found.
    const ConfigSnapshot &settings = cfg.settings();
    std::string cdrdao = orEmpty(settings.cdrdaoVersion);
    std::string mpg123 = orEmpty(settings.mpg123Version);
    std::string ogg123 = orEmpty(settings.ogg123Version);
    std::string sox = orEmpty(settings.soxVersion);
    std::string mkisofs = orEmpty(settings.mkisofsVersion);
    std::string cdrecord = orEmpty(settings.cdrecordVersion);
    std::string p;
    p += "<!DOCTYPE html>\n<html lang=\"<i18n>pageLanguage</i18n>\">\n<head>\n<title>" +
         std::string(kProduct) + " - <i18n>About</i18n></title>\n</head>\n\n<body>\n";
    p += "<h1>" + std::string(kProduct) + " " + kVersion + "</h1>\n";
    p += "<p><i18n>" + std::string(kCredit) + "</i18n> <a href=\"" + kAuthorHome + "\">" + kAuthor +
         "</a></p>\n\n";
    p += "<h2><i18n>Translation</i18n></h2>\n<p><i18n>Translator(s)</i18n></p>\n\n";
    p += std::string("<h2><i18n>The local</i18n> ") + kProduct + " <i18n>uses</i18n></h2>\n<ul>\n";
    struct Tool {
        const char *name;
        const char *home;
        const std::string &version;
    };
    const Tool optional[] = {
        {"cdrdao", "https://cdrdao.sourceforge.net/", cdrdao},
        {"mpg123", "https://www.mpg123.de/", mpg123},
        {"ogg123", "https://xiph.org/vorbis/", ogg123},
        {"sox", "https://sox.sourceforge.net/", sox},
    };
    for (const Tool &t : optional) {
        if (t.version.empty()) continue;
        p += std::string("<li><a href=\"") + t.home + "\">" + t.name + "</a> " +
             htmlEscape(t.version) + "</li>\n";
    }
    const char *recordingHome = "https://sourceforge.net/projects/cdrtools/";
    p +=
        std::string("<li><a href=\"") + recordingHome + "\">" + htmlEscape(mkisofs) + "</a></li>\n";
    const char *cdrecordHome =
        cdrecord.find("Dummy") != std::string::npos ? kProjectHome : recordingHome;
    p +=
        std::string("<li><a href=\"") + cdrecordHome + "\">" + htmlEscape(cdrecord) + "</a></li>\n";
    p += "</ul>\n</body>\n</html>\n";
    return p;
}

// A reload from the web while connections run: it happens only while an
// error is pending, and until createSharedObjects has made everything
// again, configError stays set, so every protocol client in that time is
// refused at its greeting and none is in a command loop reading what the
// reload rewrites. Reloads never overlap (Config::reload holds its lock);
// reloadLock here lets one request reload and start the shared objects
// while the others wait and then find the error gone. What a reload
// assigns in place (version texts, item values) is read under the
// configuration's lock (aboutPage, the configuration page); its settings
// and its error are read from what it last published, as everywhere else.
std::string HTTPPages::configErrorSection() {
    Config &cfg = web.config;
    // Without a store another request may have just repaired the error and
    // be making the shared objects: wait for it rather than report a store
    // that is being made.
    if (cfg.pendingError() != nullptr || web.server.store() == nullptr) {
        std::lock_guard<std::mutex> hold(web.reloadLock);
        // Another request may have repaired it while this one waited.
        if (cfg.pendingError() != nullptr) {
            cfg.reload();
            std::shared_ptr<Exception> error = cfg.pendingError();
            if (error != nullptr) {
                return "<div class=\"alert\" role=\"alert\">\n"
                       "<h2>Server Configuration Error</h2>\n<h3>" +
                       htmlEscape(text(error->message)) + "</h3>\n<div>" +
                       hintToHtml(text(error->hint)) + "</div>\n" +
                       "<p><a href=\"/status.html\">Reload this page to try again!</a></p>\n"
                       "</div>\n";
            }
            if (web.createSharedObjects) web.createSharedObjects();
        }
    }
    if (web.server.store() == nullptr) {
        return "<div class=\"alert\" role=\"alert\">\n<h2>Problem: store == NULL</h2>\n"
               "<p>Make sure you have glibc2/libc6 installed!</p>\n</div>\n";
    }
    return "";
}
