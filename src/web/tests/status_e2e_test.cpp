// The status page's tables against the real daemon on emulated drives: a
// burn's progress, a reservation counting down, the owners shown or kept
// back, the readers, and the burn history read back after a restart.
#include <nlohmann/json.hpp>

#include "server/tests/jobs_fixture.h"

namespace {

using namespace jobs;
using nlohmann::json;

// The samples of a Prometheus text page by name and labels; a line that is
// neither a comment nor "name[{labels}] number" fails the test.
std::map<std::string, double> parseMetrics(const std::string &text) {
    std::map<std::string, double> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = text.substr(start, nl - start);
        if (line.empty() || line[0] == '#') continue;
        size_t i = 0;
        auto nameChar = [&](char c, bool first) {
            return isalpha((unsigned char)c) || c == '_' || c == ':' ||
                   (!first && isdigit((unsigned char)c));
        };
        while (i < line.size() && nameChar(line[i], i == 0)) i++;
        EXPECT_GT(i, 0u) << line;
        if (i < line.size() && line[i] == '{') {
            // label="value" pairs, the values without quotes or newlines here
            size_t end = line.find('}', i);
            EXPECT_NE(end, std::string::npos) << line;
            if (end == std::string::npos) continue;
            std::string labels = line.substr(i + 1, end - i - 1);
            size_t p = 0;
            while (p < labels.size()) {
                size_t eq = labels.find("=\"", p);
                size_t close = eq == std::string::npos ? eq : labels.find('"', eq + 2);
                EXPECT_NE(close, std::string::npos) << line;
                if (close == std::string::npos) break;
                for (size_t k = p; k < eq; k++) EXPECT_TRUE(nameChar(labels[k], k == p)) << line;
                p = close + 1;
                if (p < labels.size()) {
                    EXPECT_EQ(labels[p], ',') << line;
                    p++;
                }
            }
            i = end + 1;
        }
        EXPECT_EQ(line[i], ' ') << line;
        std::string number = line.substr(i + 1);
        char *rest = nullptr;
        double value = strtod(number.c_str(), &rest);
        EXPECT_TRUE(!number.empty() && *rest == 0) << line;
        out[line.substr(0, i)] = value;
    }
    return out;
}

class StatusE2E : public JobsE2E {
  protected:
    // The body of a GET of uri on the protocol port.
    std::string get(const std::string &uri) { return e2e::httpGet(box->port, uri); }
    json status() {
        std::string text = get("/status.json");
        json doc = json::parse(text, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << text;
        return doc;
    }
    // The <td> cells of every row of the page.
    std::vector<Lines> rows() {
        std::string page = get("/status.html");
        std::vector<Lines> out;
        for (size_t tr = 0; (tr = page.find("<tr>", tr)) != std::string::npos;) {
            size_t end = page.find("</tr>", tr);
            if (end == std::string::npos) break;
            Lines cells;
            for (size_t td = tr; (td = page.find("<td", td)) < end;) {
                size_t open = page.find('>', td) + 1;
                size_t close = page.find("</td>", open);
                cells.push_back(page.substr(open, close - open));
                td = close;
            }
            if (!cells.empty()) out.push_back(cells);
            tr = end;
        }
        return out;
    }
    // The first writer's row: its state and last cell.
    struct Row {
        std::string state, last;
    };
    Row writer() {
        for (const Lines &r : rows()) {
            if (r.size() == 4 && r[0] == "1") return {r[2], r[3]};
        }
        return {"<no row>", ""};
    }
    // The rows of the sessions table: number, user and result.
    std::vector<Lines> sessionRows() {
        std::vector<Lines> out;
        for (const Lines &r : rows()) {
            if (r.size() == 6) out.push_back({r[0], r[3], r[5]});
        }
        return out;
    }
    // The since-start and total figures of the sessions line.
    std::pair<int, int> sessionTotals() {
        for (const Lines &r : rows()) {
            if (r.size() == 3 && r[0] == "Sessions") return {std::stoi(r[1]), std::stoi(r[2])};
        }
        return {-1, -1};
    }
};

TEST_F(StatusE2E, BurnShowsWritingWithRisingPercentThenFree) {
    start({"imageOnTheFly on"});
    EXPECT_EQ(writer().state, "free");
    EXPECT_EQ(writer().last, "&nbsp;");
    // cdrecord counts whole megabytes: 4 MB at 8x (1.2 MB/s) give a few
    // steps within seconds.
    ASSERT_EQ(vd({"speed", "0,0,0", "8"}), 0);
    std::string root = makeTree("slow", 4u << 20);
    auto c = connect();
    upload(*c, root);
    // The page is watched from beside the burn, as a browser would.
    std::vector<int> percents, jsonPercents;
    Lines seen;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            Row r = writer();
            seen.push_back(r.state + " " + r.last);
            int p;
            // The figure follows the bar.
            size_t figure = r.last.find("&nbsp;");
            if (r.state == "writing (cdrecord)" && figure != std::string::npos &&
                sscanf(r.last.c_str() + figure, "&nbsp;%d%%", &p) == 1)
                percents.push_back(p);
            json doc = status();
            if (doc.is_object() && doc["writers"][0]["state"] == "writing")
                jsonPercents.push_back(doc["writers"][0]["percent"].get<int>());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    Lines reply = c->command("burnSession");
    done = true;
    watcher.join();
    EXPECT_EQ(reply.back(), "OK cdrecord success");
    ASSERT_GE(percents.size(), 2u) << testing::PrintToString(seen);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_LT(percents.front(), percents.back());
    ASSERT_GE(jsonPercents.size(), 2u);
    EXPECT_TRUE(std::is_sorted(jsonPercents.begin(), jsonPercents.end()));
    EXPECT_LT(jsonPercents.front(), jsonPercents.back());
    EXPECT_EQ(writer().state, "free");
    EXPECT_EQ(status()["writers"][0]["state"], "free");
}

// The client learns its job's number from a HINT; the job's page and its
// document show the writer's percent while it writes, then the result, for
// a burn that succeeds and a blank that fails; other numbers are 404.
TEST_F(StatusE2E, JobPageFollowsItsJobThenKeepsItsResult) {
    start({"imageOnTheFly on", "showUsers off"});
    ASSERT_EQ(vd({"speed", "0,0,0", "8"}), 0);
    std::string root = makeTree("slow", 4u << 20);
    auto c = connect();
    upload(*c, root);
    std::vector<int> pagePercents, docPercents, writerJobs;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            std::string page = get("/job/1");
            size_t at = page.find("id=\"job-done\"");
            size_t figure = at == std::string::npos ? at : page.find("<span>", at);
            int p;
            // While it writes: fixating starts again at 0.
            if (figure != std::string::npos &&
                page.find("data-state=\"writing/1\"") != std::string::npos &&
                sscanf(page.c_str() + figure, "<span>%d%%", &p) == 1)
                pagePercents.push_back(p);
            json doc = json::parse(get("/job/1.json"), nullptr, false);
            if (doc.is_object() && doc["state"] == "writing")
                docPercents.push_back(doc["percent"].get<int>());
            json all = status();
            if (all.is_object() && all["writers"][0].contains("job"))
                writerJobs.push_back(all["writers"][0]["job"].get<int>());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    Lines reply = c->command("burnSession");
    done = true;
    watcher.join();
    EXPECT_EQ(reply.back(), "OK cdrecord success");
    EXPECT_TRUE(has(reply, "HINT job 1 /job/1")) << testing::PrintToString(reply);
    for (const std::vector<int> *percents : {&pagePercents, &docPercents}) {
        ASSERT_GE(percents->size(), 2u);
        EXPECT_TRUE(std::is_sorted(percents->begin(), percents->end()));
        EXPECT_LT(percents->front(), percents->back()) << testing::PrintToString(*percents);
    }
    ASSERT_FALSE(writerJobs.empty());
    EXPECT_EQ(writerJobs.front(), 1);
    // Ended before the reply: the page shows the result at once.
    std::string after = get("/job/1");
    EXPECT_NE(after.find("finished, written"), std::string::npos) << after;
    EXPECT_NE(after.find("id=\"job-result\""), std::string::npos) << after;
    EXPECT_EQ(after.find("@127.0.0.1"), std::string::npos) << "showUsers off shows no user";
    json doc = json::parse(get("/job/1.json"), nullptr, false);
    EXPECT_EQ(doc["state"], "ended");
    EXPECT_EQ(doc["result"], "ok");
    EXPECT_EQ(doc["kind"], "burn");
    EXPECT_EQ(doc["writer"], 1);
    EXPECT_FALSE(doc.contains("owner"));

    // A write-once disc cannot be blanked: the next job fails, and says why.
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
    reply = c->command("blank fast");
    EXPECT_EQ(reply.back(), "ERR cannot write medium - incompatible format");
    EXPECT_TRUE(has(reply, "HINT job 2 /job/2")) << testing::PrintToString(reply);
    doc = json::parse(get("/job/2.json"), nullptr, false);
    EXPECT_EQ(doc["result"], "failed");
    EXPECT_EQ(doc["kind"], "blank");
    EXPECT_EQ(doc["error"], "cannot write medium - incompatible format");
    after = get("/job/2");
    EXPECT_NE(after.find("<td>cannot write medium - incompatible format</td>"), std::string::npos)
        << after;

    for (const char *uri :
         {"/job/3", "/job/0", "/job/01", "/job/x", "/job/1x", "/job/", "/job", "/job/-1",
          "/job/99999999999", "/job/1/", "/job/1.json/", "/job/.json", "/job/1.jsonx",
          "/job/3.json", "/job.html", "/job/%2e%2e/status.html"}) {
        std::string raw =
            e2e::httpExchange(box->port, std::string("GET ") + uri + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(raw.rfind("HTTP/1.0 404 ", 0), 0u) << uri << "\n" << raw.substr(0, 80);
        EXPECT_NE(raw.find("Error 404"), std::string::npos) << uri;
    }
}

TEST_F(StatusE2E, ReservationShowsItsOwnerOnlyWhenAllowedAndCountsDown) {
    for (bool show : {true, false}) {
        SCOPED_TRACE(show ? "showUsers on" : "showUsers off");
        // copySupport follows showUsers here: the readers show only with it.
        start({"waitForCD 1", std::string("showUsers ") + (show ? "on" : "off"),
               std::string("copySupport ") + (show ? "on" : "off")});
        ASSERT_EQ(vd({"eject", "0,0,0"}), 0);
        ASSERT_EQ(vd({"close", "0,0,0"}), 0);
        std::string root = makeTree("wait", 0);
        auto c = connect();
        // Markup, a quote, a backslash (doubled on the protocol line) and a
        // byte that is not UTF-8; control characters never pass the
        // protocol's line reader.
        EXPECT_EQ(c->command("user 7 <b>o'\"&amp;\\\\\xff").back().substr(0, 2), "OK");
        upload(*c, root);
        // The reservation's minute starts after this, not before.
        auto reserved = std::chrono::steady_clock::now();
        c->send("burnSession\n");
        for (std::string l; (l = c->line()) != "HINT writer reserved";) {
            ASSERT_FALSE(startsWith(l, "ERR ") || l == "<timeout>" || l == "<eof>") << l;
        }
        Row first = writer();
        // What the minute may have lost by the time the page was read, on a
        // machine of any speed (and a second of rounding).
        int spent = (int)std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now() - reserved)
                        .count() +
                    1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        Row later = writer();
        if (show) {
            EXPECT_EQ(first.state, "reserved by &lt;b&gt;o&#39;&quot;&amp;amp;\\\xff@127.0.0.1");
        } else {
            EXPECT_EQ(first.state, "reserved");
        }
        json doc = status();
        ASSERT_TRUE(doc.is_object());
        const json &w = doc["writers"][0];
        EXPECT_EQ(w["state"], "reserved");
        EXPECT_EQ(w.contains("owner"), show);
        if (show) {
            EXPECT_EQ(w["owner"], "<b>o'\"&amp;\\\xef\xbf\xbd@127.0.0.1");
        }
        int spentByNow = (int)std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - reserved)
                             .count() +
                         1;
        EXPECT_GE(w["secondsLeft"].get<int>(), 60 - spentByNow);
        EXPECT_LE(w["secondsLeft"].get<int>(), 60);
        EXPECT_EQ(doc["readers"].size(), show ? 1u : 0u);
        int h, m, s, h2, m2, s2;
        ASSERT_EQ(sscanf(first.last.c_str(), "%d:%d:%d", &h, &m, &s), 3) << first.last;
        ASSERT_EQ(sscanf(later.last.c_str(), "%d:%d:%d", &h2, &m2, &s2), 3) << later.last;
        EXPECT_EQ(h, 0);
        EXPECT_LE(m * 60 + s, 60);
        EXPECT_GE(m * 60 + s, 60 - spent);
        EXPECT_LT(m2 * 60 + s2, m * 60 + s);
        std::string page = get("/status.html");
        size_t readers = page.find("Reader</th>");
        ASSERT_NE(readers, std::string::npos) << page;
        std::string table = page.substr(readers, page.find("</table>", readers) - readers);
        EXPECT_EQ(table.find("<tr><td") != std::string::npos, show) << table;
        if (show) {
            EXPECT_NE(table.find(">free</td></tr>"), std::string::npos) << table;
        }
        EXPECT_EQ(page.find("<b>"), std::string::npos);
        c->send("noop\n");
        EXPECT_EQ(c->reply(), Lines{"ERR reservation cancelled"});
        c.reset();
        box.reset();
    }
}

// The queue: who holds the writer and who waits for it, in order, on the
// page and in /status.json, and nobody once both have gone.
TEST_F(StatusE2E, QueueShowsWhoWaitsForTheWriterInOrder) {
    start({"waitForCD 1", "showUsers on"});
    ASSERT_EQ(vd({"eject", "0,0,0"}), 0);
    ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    std::string root = makeTree("queue", 0);
    auto first = connect();
    EXPECT_EQ(first->command("user 1 anna").back().substr(0, 2), "OK");
    upload(*first, root);
    first->send("burnSession\n");
    for (std::string l; (l = first->line()) != "HINT writer reserved";) {
        ASSERT_FALSE(startsWith(l, "ERR ") || l == "<timeout>" || l == "<eof>") << l;
    }
    auto second = connect();
    EXPECT_EQ(second->command("user 1 ben<i>").back().substr(0, 2), "OK");
    upload(*second, root);
    second->send("burnSession\n");
    json doc;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((doc = status())["queue"].size() < 2u) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the second job never queued: " << doc;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(doc["queue"].size(), 2u) << doc;
    EXPECT_EQ(
        doc["queue"][0],
        json({{"device", "writer"}, {"place", 1}, {"waiting", false}, {"user", "anna@127.0.0.1"}}));
    EXPECT_EQ(
        doc["queue"][1],
        json(
            {{"device", "writer"}, {"place", 2}, {"waiting", true}, {"user", "ben<i>@127.0.0.1"}}));
    std::vector<Lines> queue;
    for (const Lines &r : rows()) {
        if (r.size() == 4 && r[0] == "a writer") queue.push_back(r);
    }
    EXPECT_EQ(queue, (std::vector<Lines>{{"a writer", "1", "anna@127.0.0.1", "has a writer"},
                                         {"a writer", "2", "ben&lt;i&gt;@127.0.0.1", "waiting"}}));
    first->send("noop\n");
    EXPECT_EQ(first->reply(), Lines{"ERR reservation cancelled"});
    for (std::string l; (l = second->line()) != "HINT writer reserved";) {
        ASSERT_FALSE(startsWith(l, "ERR ") || l == "<timeout>" || l == "<eof>") << l;
    }
    second->send("noop\n");
    EXPECT_EQ(second->reply(), Lines{"ERR reservation cancelled"});
    EXPECT_EQ(status()["queue"], json::array());
    EXPECT_NE(get("/status.html").find(">Nobody is waiting</td>"), std::string::npos);
}

// A reservation whose time has run out shows no time left, not a negative
// or wrapped one, until the job gives the writer up.
TEST_F(StatusE2E, ExpiredReservationShowsNoTimeLeftThenFree) {
    // Waits at their full length, so that the run-out reservation stays
    // for seconds before the job looks again.
    start({"waitForCD 0", "discWaitPercent 100"});
    ASSERT_EQ(vd({"eject", "0,0,0"}), 0);
    ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    std::string root = makeTree("expired", 0);
    auto c = connect();
    upload(*c, root);
    c->send("burnSession\n");
    for (std::string l; (l = c->line()) != "HINT writer reserved";) {
        ASSERT_FALSE(startsWith(l, "ERR ") || l == "<timeout>" || l == "<eof>") << l;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Row row = writer();
    json doc = status();
    EXPECT_TRUE(startsWith(row.state, "reserved")) << row.state;
    EXPECT_EQ(row.last, "00:00:00");
    EXPECT_EQ(doc["writers"][0]["state"], "reserved");
    EXPECT_EQ(doc["writers"][0]["secondsLeft"], 0);
    Lines reply = c->reply(30000);
    EXPECT_EQ(reply.back(), "ERR reservation timeout");
    EXPECT_EQ(writer().state, "free");
    // Nobody put a disc in: no burn failed.
    std::map<std::string, double> m = parseMetrics(get("/metrics"));
    EXPECT_EQ(m["bst_writer_burns_total{writer=\"1\",result=\"cancelled\"}"], 1);
    EXPECT_EQ(m["bst_writer_burns_total{writer=\"1\",result=\"failed\"}"], 0);
    EXPECT_EQ(m["bst_burns_total{result=\"cancelled\"}"], 1);
    EXPECT_EQ(m["bst_burns_total{result=\"failed\"}"], 0);
    EXPECT_EQ(status()["totals"]["failedSinceStart"], 0);
}

TEST_F(StatusE2E, SessionHistoryNewestFirstAndReadBackAfterARestart) {
    start({"imageOnTheFly on"});
    EXPECT_TRUE(sessionRows().empty());
    EXPECT_EQ(sessionTotals(), std::make_pair(0, 0));
    std::string root = makeTree("history", 0);
    auto burn = [&](const std::string &user, bool warn) {
        auto c = connect();
        c->command("user 1 " + user);
        upload(*c, root);
        if (warn) {
            EXPECT_EQ(c->command("setWarnIfNotEmpty"), Lines{"OK "});
        }
        return c->command("burnSession").back();
    };
    EXPECT_EQ(burn("ok<i>", false), "OK cdrecord success");
    // The burnt disc pushed back in: the second burn fails.
    ASSERT_EQ(vd({"close", "0,0,0"}), 0);
    EXPECT_EQ(burn("failed&", true), "ERR medium is not empty");
    std::vector<Lines> expected = {{"2", "failed&amp;@127.0.0.1", "not"},
                                   {"1", "ok&lt;i&gt;@127.0.0.1", "OK"}};
    std::vector<Lines> now = sessionRows();
    ASSERT_EQ(now.size(), 2u);
    for (size_t i = 0; i < now.size(); i++) {
        EXPECT_EQ(now[i][0], expected[i][0]);
        EXPECT_EQ(now[i][1], expected[i][1]);
        EXPECT_NE(now[i][2].find(expected[i][2]), std::string::npos) << now[i][2];
    }
    EXPECT_EQ(sessionTotals(), std::make_pair(1, 1));
    json doc = status();
    ASSERT_EQ(doc["sessions"].size(), 2u);
    EXPECT_EQ(doc["sessions"][0]["number"], 2);
    // Beside the stored date and time, the moment in ISO 8601.
    std::string at = doc["sessions"][0]["at"];
    EXPECT_EQ(at.substr(0, 19), doc["sessions"][0]["date"].get<std::string>().substr(0, 4) + "-" +
                                    doc["sessions"][0]["date"].get<std::string>().substr(4, 2) +
                                    "-" +
                                    doc["sessions"][0]["date"].get<std::string>().substr(6, 2) +
                                    "T" + doc["sessions"][0]["time"].get<std::string>())
        << at;
    EXPECT_EQ(doc["sessions"][0]["user"], "failed&@127.0.0.1");
    EXPECT_EQ(doc["sessions"][1]["user"], "ok<i>@127.0.0.1");
    EXPECT_EQ(doc["totals"]["okSinceStart"], 1);
    EXPECT_EQ(doc["totals"]["failedSinceStart"], 1);
    std::map<std::string, double> m = parseMetrics(get("/metrics"));
    EXPECT_EQ(m["bst_burns_total{result=\"ok\"}"], 1);
    EXPECT_EQ(m["bst_burns_total{result=\"failed\"}"], 1);
    // The program's own counters, which left the public page.
    EXPECT_GT(m["bst_text_buffers"], 0);
    EXPECT_GE(m["bst_text_buffers_created_total"], m["bst_text_buffers"]);
    EXPECT_GE(m["bst_status_pages_total"], 3);
    EXPECT_EQ(m["bst_writers{state=\"free\"}"], 1);
    EXPECT_GT(m["bst_received_bytes_total"], 300 * 1024);
    EXPECT_GT(m["bst_spool_limit_bytes"], 0);
    // Per writer: its state as one series per state, its burns by result,
    // the bytes of those that went well and when the last one ended.
    EXPECT_EQ(m["bst_writer_state{writer=\"1\",state=\"free\"}"], 1);
    EXPECT_EQ(m["bst_writer_state{writer=\"1\",state=\"writing\"}"], 0);
    EXPECT_EQ(m["bst_writer_burns_total{writer=\"1\",result=\"ok\"}"], 1);
    EXPECT_EQ(m["bst_writer_burns_total{writer=\"1\",result=\"failed\"}"], 1);
    EXPECT_EQ(m["bst_writer_burns_total{writer=\"1\",result=\"cancelled\"}"], 0);
    EXPECT_GT(m["bst_writer_written_bytes_total{writer=\"1\"}"], 300 * 1024);
    double last = m["bst_writer_last_success_timestamp_seconds{writer=\"1\"}"];
    EXPECT_LE(last, (double)time(nullptr));
    EXPECT_GE(last, (double)time(nullptr) - 600);
    EXPECT_EQ(m["bst_reader_state{reader=\"1\",state=\"free\"}"], 1);
    EXPECT_EQ(m["bst_queue_waiting{queue=\"writers\"}"], 0);
    EXPECT_GT(m["bst_spool_filesystem_free_bytes"], 0);
    EXPECT_EQ(m["bst_up"], 1);
    EXPECT_EQ(m["bst_config_error"], 0);
    EXPECT_EQ(m["bst_build_info{version=\"2.5.1b\"}"], 1);
    EXPECT_EQ(doc["health"], json({{"ok", true}}));

    box->stop();
    // A line from elsewhere with a quote, a backslash, control characters
    // and bytes that are not UTF-8 in its user and result.
    std::ofstream(box->dir + "/log/sessions", std::ios::app)
        << "20261221 02:50:00 q\"b\x01\xff 00:00:01 00:00:02 1048576 S err\"\\\x02\xfe\n";
    ASSERT_TRUE(box->start()) << box->logText();
    EXPECT_EQ(sessionTotals(), std::make_pair(0, 1));
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
    EXPECT_EQ(burn("third", false), "OK cdrecord success");
    now = sessionRows();
    ASSERT_EQ(now.size(), 4u);
    EXPECT_EQ(now[0][0], "4");
    EXPECT_EQ(now[0][1], "third@127.0.0.1");
    EXPECT_EQ(now[1][0], "3");
    EXPECT_EQ(now[1][1], "q&quot;b\x01\xff");
    EXPECT_EQ(now[1][2], "err&quot;\\\x02\xfe");
    EXPECT_EQ(now[2][0], "2");
    EXPECT_EQ(now[3][0], "1");
    EXPECT_EQ(sessionTotals(), std::make_pair(1, 2));
    doc = status();
    EXPECT_EQ(doc["totals"]["okSinceStart"], 1);
    EXPECT_EQ(doc["totals"]["okOverall"], 2);
    ASSERT_EQ(doc["sessions"].size(), 4u);
    EXPECT_EQ(doc["sessions"][1]["user"], "q\"b\x01\xef\xbf\xbd");
    EXPECT_EQ(doc["sessions"][1]["result"], "err\"\\\x02\xef\xbf\xbd");
    m = parseMetrics(get("/metrics"));
    EXPECT_EQ(m["bst_burns_total{result=\"ok\"}"], 1);
    EXPECT_EQ(m["bst_burns_total{result=\"failed\"}"], 0);
}

}  // namespace

namespace {

// Runs promtool's own check on a metrics page (given on its standard
// input) and returns its exit status, its output in out.
int promtoolCheck(const std::string &page, const std::string &dir, std::string &out) {
    std::string in = dir + "/metrics.txt", result = dir + "/promtool.out";
    std::ofstream(in) << page;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, result.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const char *argv[] = {"promtool", "check", "metrics", nullptr};
    pid_t pid;
    int r =
        posix_spawn(&pid, "/usr/bin/promtool", &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    out = e2e::readFile(result);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The page as Prometheus' own linter judges it: names, units, types and
// help texts by its conventions, after a burn so that every series is there.
TEST_F(StatusE2E, MetricsPassPromtool) {
    if (access("/usr/bin/promtool", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/promtool (Debian package prometheus)";
    start();
    std::string root = makeTree("promtool", 0);
    auto c = connect();
    upload(*c, root);
    EXPECT_EQ(c->command("burnSession").back(), "OK cdrecord success");
    std::string page = get("/metrics");
    ASSERT_NE(page.find("bst_writer_burns_total{writer=\"1\",result=\"ok\"} 1\n"),
              std::string::npos)
        << page;
    std::string out;
    EXPECT_EQ(promtoolCheck(page, box->dir, out), 0) << out;
    EXPECT_EQ(out, "") << out;
}

}  // namespace
