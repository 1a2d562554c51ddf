// The web side of the protocol port: which file a browser's GET or HEAD
// names, how a template becomes a page (variables, markers, header and
// footer, translation), and the configuration error shown in its place.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <vector>
#include "base/html.h"

#include "web/http.h"
#include "web/page_files.h"

class Config;
class PrintWriter;
class Socket;
struct ServerContext;

// The fragments of the status page.
class StatusTables {
  public:
    virtual ~StatusTables() = default;
    virtual std::string writersTable() = 0;
    virtual std::string readersTable() = 0;
    virtual std::string connectionsTable() = 0;
    virtual std::string sessionsTable() = 0;
    virtual std::string storeTable() = 0;
    virtual std::string statisticsTable() = 0;
    // Who holds or waits for a writer or a reader, in the order of arrival.
    virtual std::string queueTable() = 0;
    // The same facts for programs: one JSON document, and the figures in
    // the Prometheus text format.
    virtual std::string statusJson() = 0;
    // The rows of a writer job's page: its place in the line while it
    // waits, its writer's state and progress while it runs, its result once
    // it ended; empty for a number this run of the daemon does not keep.
    virtual std::string jobSection(int job) = 0;
    // The same for programs and the page's script: a JSON document.
    virtual std::string jobJson(int job) = 0;
    virtual std::string metrics() = 0;
};

// What every request of one daemon shares.
struct WebContext {
    WebContext(Config &config, ServerContext &server, std::function<void()> createSharedObjects)
        : config(config), server(server), createSharedObjects(std::move(createSharedObjects)) {}
    WebContext(const WebContext &) = delete;
    WebContext &operator=(const WebContext &) = delete;

    Config &config;
    ServerContext &server;
    // Run after a reload from the web succeeded, as a clean start would.
    std::function<void()> createSharedObjects;
    // Null until something provides the tables: the markers then stay empty.
    std::atomic<StatusTables *> tables{nullptr};
    std::atomic<int> statusCounter{0};
    // One reload from the web at a time, with the shared objects it starts:
    // two browsers reloading together must not create them twice.
    std::mutex reloadLock;
    PageFiles files;
};

// A configuration hint (an HTML fragment of ours whose values come from the
// machine and the file) made safe for a page: everything escaped except the
// few plain tags hints are written with, and its "[command]" part shown as
// a block of code.
std::string hintToHtml(const std::string &hint);

// The path part of a request's uri, percent-decoded once, with "//" and
// "/./" reduced, and its query. False when the uri can never name a file of
// ours: no leading '/', a control character (NUL included) or "..".
bool normalizeUri(const std::string &uri, std::string &path, std::string &query);

// The seconds of "interval=N" when N is a plain decimal from 1 to 3600, else 0.
int refreshInterval(const std::string &query);

class HTTPPages {
  public:
    static constexpr int kMaxTranslations = 1000;

    explicit HTTPPages(WebContext &web);

    // Routes the request, builds and sends the answer and writes the access
    // line. Refused paths get the 404 page here; a missing file or template
    // throws, and the caller answers 404.
    void serveGet(Socket &connection, HTTPRequest &request, PrintWriter &out);
    // The answer serveGet would send for uri, without sending it; refused
    // is set for a path that is kept out of reach.
    HTTPResponse answer(HTTPRequest &request, bool &refused);

    // The 404 answer: the web root's 404.html in the site's frame, in the
    // browser's language; the plain error page when there is none.
    HTTPResponse notFound(HTTPRequest &request);
    // The page of one writer job, /job/<n>, and its figures, /job/<n>.json.
    HTTPResponse jobPage(HTTPRequest &request, const std::string &query, bool &refused);

    std::string buildPage(HTTPRequest &request, const std::string &path);
    std::string loadLocalized(HTTPRequest &request, const std::string &path);
    void translate(HTTPRequest &request, std::string &page);
    void chooseClientLanguage(HTTPRequest &request);
    std::string aboutPage();
    std::string configErrorSection();
    // Whether the viewer came through TLS, and where to go when not.
    std::string transportNote();
    static void replaceAll(std::string &page, const std::string &marker, const std::string &text);

    // The web root without a trailing '/'.
    std::string root() const;
    // The uri as routed (what the access line shows), and the refresh
    // interval of the last answer.
    const std::string &routedUri() const { return uri; }
    int refresh() const { return interval; }

  private:
    using Messages = std::map<std::string, std::string>;
    // The template's text, or empty when there is none.
    std::string optionalTemplate(HTTPRequest &request, const std::string &path);
    std::vector<std::shared_ptr<const Messages>> messageTables(HTTPRequest &request);

    WebContext &web;
    std::string uri;
    int interval;
    // How the viewer came: through TLS or not, and to which port (0 when
    // unknown, as for answer() alone).
    bool viaTls = false;
    int viaPort = 0;
    // What the job page being made shows.
    std::string jobNumber;
    std::string jobRows;
};

// path with "_" + suffix put before the dot of its last component (at its
// end when that has none): status.html becomes status_de.html.
std::string localizedName(const std::string &path, const std::string &suffix);
