// The status page's tables against the real daemon on emulated drives: a
// burn's progress, a reservation counting down, the owners shown or kept
// back, the readers, and the burn history read back after a restart.
#include "server/tests/jobs_fixture.h"

namespace {

using namespace jobs;

class StatusE2E : public JobsE2E {
  protected:
    // The body of a GET of uri on the protocol port.
    std::string get(const std::string &uri) {
        Client c(box->port, false);
        if (!c.ok()) return "";
        c.send("GET " + uri + " HTTP/1.0\r\n\r\n");
        std::string raw;
        while (true) {
            struct timeval tv = {10, 0};
            fd_set set;
            FD_ZERO(&set);
            FD_SET(c.fd, &set);
            if (select(c.fd + 1, &set, nullptr, nullptr, &tv) <= 0) break;
            char buf[8192];
            ssize_t n = read(c.fd, buf, sizeof buf);
            if (n <= 0) break;
            raw.append(buf, n);
        }
        size_t body = raw.find("\r\n\r\n");
        return body == std::string::npos ? "" : raw.substr(body + 4);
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
    std::vector<int> percents;
    Lines seen;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            Row r = writer();
            seen.push_back(r.state + " " + r.last);
            int p;
            if (r.state == "writing (cdrecord)" && sscanf(r.last.c_str(), "&nbsp;%d%%", &p) == 1)
                percents.push_back(p);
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
    EXPECT_EQ(writer().state, "free");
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
        EXPECT_EQ(c->command("user 7 <b>o'\"&amp;").back().substr(0, 2), "OK");
        upload(*c, root);
        c->send("burnSession\n");
        while (c->line() != "HINT writer reserved") {
        }
        Row first = writer();
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        Row later = writer();
        if (show) {
            EXPECT_EQ(first.state, "reserved by &lt;b&gt;o&#39;&quot;&amp;amp;@127.0.0.1");
        } else {
            EXPECT_EQ(first.state, "reserved");
        }
        int h, m, s, h2, m2, s2;
        ASSERT_EQ(sscanf(first.last.c_str(), "%d:%d:%d", &h, &m, &s), 3) << first.last;
        ASSERT_EQ(sscanf(later.last.c_str(), "%d:%d:%d", &h2, &m2, &s2), 3) << later.last;
        EXPECT_EQ(h, 0);
        EXPECT_LE(m * 60 + s, 60);
        EXPECT_GE(m * 60 + s, 55);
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

    box->stop();
    ASSERT_TRUE(box->start()) << box->logText();
    EXPECT_EQ(sessionTotals(), std::make_pair(0, 1));
    ASSERT_EQ(vd({"insert", "0,0,0", "cd-r"}), 0);
    EXPECT_EQ(burn("third", false), "OK cdrecord success");
    now = sessionRows();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[0][0], "3");
    EXPECT_EQ(now[0][1], "third@127.0.0.1");
    EXPECT_EQ(now[1][0], "2");
    EXPECT_EQ(now[2][0], "1");
    EXPECT_EQ(sessionTotals(), std::make_pair(1, 2));
}

}  // namespace
