// What the user sees of a job: one line redrawn in place on a terminal,
// plain lines elsewhere, nothing with --quiet, one JSON object per event
// with --json. Errors go to standard error in every mode.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "station.h"

namespace bstburn {

enum class Style { Terminal, Plain, Quiet, Json };

class Report {
  public:
    Report(Style style, FILE *out) : style(style), out(out) {}
    ~Report() { endLine(); }

    Style getStyle() const { return style; }

    // Where the station's web pages are, "http://HOST:PORT": a job's page
    // is told as an address there.
    void setWebBase(const std::string &base) { webBase = base; }
    // A text for the user: the station's INFO lines, the client's notices.
    void message(const std::string &text);
    // Of a list of stations: one passed over, and the one the job goes to.
    void stationSkipped(const std::string &station, const std::string &why);
    void stationChosen(const std::string &station, int freeWriters, int waiting);
    void uploadStarted(long long totalBytes, int files);
    void uploadProgress(long long doneBytes);
    void uploaded();
    // An intermediate line of a running job (queue rank, disc, image,
    // writing, fixating, verifying).
    void jobLine(const Line &line);
    // The final line of the job and the end of the report; the text of a
    // failure goes to standard error.
    void finished(bool ok, const std::string &text);
    // An error: on standard error, and with --json an "error" event of the
    // kind given, which tells the exit status: "failed" (1: the station
    // refused, or the job failed), "usage" (2), "unreachable" (3),
    // "interrupted" (130).
    void error(const std::string &text, const char *kind = "failed",
               nlohmann::json fields = nlohmann::json::object());

    // Whether the job still waits for the writer or a disc (or has not yet
    // said that it does): Ctrl-C then cancels the wait on the station.
    bool waiting() const {
        return phase == "idle" || phase == "uploaded" || phase == "queued" || phase == "insert";
    }

  private:
    using Clock = std::chrono::steady_clock;
    void show(const std::string &event, const std::string &text, nlohmann::json fields, bool force);
    void percent(const std::string &event, double value, nlohmann::json fields);
    void endLine();

    Style style;
    FILE *out;
    std::string webBase;
    std::string phase = "idle";
    // INFO lines since the last HINT line.
    std::string lastInfo;
    bool lineOpen = false;
    Clock::time_point lastDraw{};
    // Plain lines are written at every tenth of a percentage phase.
    int lastDecile = -1;
    std::string decilePhase;

    long long uploadTotal = 0;
    long long uploadDone = 0;
    int uploadFiles = 0;
    Clock::time_point uploadBegin{};
    int lastUploadPercent = -1;
    int fifo = -1;
    bool trackLines = false;
};

}  // namespace bstburn
