// The client's progress output in its four styles.
#include "report.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace bstburn {

namespace {

// The format must take exactly one double, since nothing else is passed. Output over 63 characters
// is cut off, which the short "%.1f" uses here don't come near: 12.34 gives "12.3".
std::string format(const char *f, double a) {
    char buf[64];
    snprintf(buf, sizeof buf, f, a);
    return buf;
}

}  // namespace

void Report::endLine() {
    // Only the terminal style sets lineOpen, so in the other styles this does nothing. Clearing it
    // makes a second call harmless, such as the destructor's after finished().
    if (lineOpen) {
        fputs("\n", out);
        fflush(out);
        lineOpen = false;
    }
}

// Every event passes through here, and the style decides its form. Only the terminal branch looks
// at force; thinning out JSON and plain lines is left to uploadProgress() and percent(), which
// return before calling. The fields are taken by value because the JSON branch adds to them.
void Report::show(const std::string &event, const std::string &text, nlohmann::json fields,
                  bool force) {
    switch (style) {
        case Style::Quiet:
            return;
        case Style::Json: {
            fields["event"] = event;
            if (!text.empty()) fields["text"] = text;
            // An indent of -1 keeps the object on one line, so that each line is one event. With
            // the replace handler, bytes that are not valid UTF-8 become a replacement character;
            // the default handler would throw on them.
            fputs((fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")
                      .c_str(),
                  out);
            fflush(out);
            return;
        }
        case Style::Plain:
            fputs((text + "\n").c_str(), out);
            fflush(out);
            return;
        case Style::Terminal: {
            // Redrawn at most ten times a second, except for a new phase.
            Clock::time_point now = Clock::now();
            // The limit holds only while a line is open. After message() or endLine() the next
            // event is drawn at once, however recent the last one was.
            if (!force && lineOpen && now - lastDraw < std::chrono::milliseconds(100)) return;
            lastDraw = now;
            // The carriage return goes back to the start of the line, and the escape sequence
            // clears what a longer earlier text left behind it.
            fputs(("\r" + text + "\033[K").c_str(), out);
            fflush(out);
            lineOpen = true;
            return;
        }
    }
}

void Report::message(const std::string &text) {
    if (style == Style::Terminal) {
        // Above the progress line, which is drawn again with the next event.
        if (lineOpen) fputs("\r\033[K", out);
        fputs((text + "\n").c_str(), out);
        fflush(out);
        lineOpen = false;
        return;
    }
    show("message", text, nlohmann::json::object(), true);
}

void Report::error(const std::string &text, const char *kind, nlohmann::json fields) {
    // Standard error may be the same terminal, so an open progress line is ended first; otherwise
    // the error would be appended to it.
    endLine();
    if (style == Style::Json) {
        fields["kind"] = kind;
        show("error", text, fields, true);
    }
    fprintf(stderr, "bstburn: %s\n", text.c_str());
    fflush(stderr);
}

void Report::stationSkipped(const std::string &station, const std::string &why) {
    std::string text = "station " + station + " passed over: " + why;
    if (style == Style::Json) {
        show("skipped", text, {{"station", station}, {"why", why}}, true);
        return;
    }
    // Beside the progress, and with --quiet as well: the user may want to
    // look after that station.
    endLine();
    fprintf(stderr, "bstburn: %s\n", text.c_str());
    fflush(stderr);
}

// A free writer decides the wording; the queue length is told only when there is none. With 0 free
// and 2 waiting the text ends in "the shortest queue, 2 waiting".
void Report::stationChosen(const std::string &station, int freeWriters, int waiting) {
    std::string why = freeWriters > 0
                          ? std::to_string(freeWriters) + " writer(s) free"
                          : "the shortest queue, " + std::to_string(waiting) + " waiting";
    std::string text = "station " + station + ": " + why;
    if (style != Style::Json) {
        message(text);
        return;
    }
    show("station", text,
         {{"station", station}, {"freeWriters", freeWriters}, {"waiting", waiting}}, true);
}

// The totals, start time and percentage must be set before uploadProgress(0), which computes from
// them. The -1 lets that first line through in every style that prints.
void Report::uploadStarted(long long totalBytes, int files) {
    phase = "upload";
    uploadTotal = totalBytes;
    uploadFiles = files;
    uploadDone = 0;
    uploadBegin = Clock::now();
    lastUploadPercent = -1;
    uploadProgress(0);
}

void Report::uploadProgress(long long doneBytes) {
    uploadDone = doneBytes;
    double seconds = std::chrono::duration<double>(Clock::now() - uploadBegin).count();
    // Megabytes are millions of bytes here: 30,000,000 of 120,000,000 bytes after 5 s give 25 %
    // and 6.0 MB/s. The tests for zero time and zero size avoid a division by zero, and an empty
    // upload counts as 100 %.
    double rate = seconds > 0 ? doneBytes / seconds / 1e6 : 0;
    double p = uploadTotal > 0 ? 100.0 * doneBytes / uploadTotal : 100.0;
    // Rounded down, so that 99.9 still shows as 99 and does not announce the end early.
    int whole = (int)std::floor(p);
    // JSON and plain lines for each new percent or tenth; the terminal
    // redraws as often as it may.
    if (style == Style::Json && whole == lastUploadPercent) return;
    // The last test is needed because -1 / 10 is 0 in C++: without it the first line, at 0 %,
    // would be taken for a repeat.
    if (style == Style::Plain && whole / 10 == lastUploadPercent / 10 && lastUploadPercent >= 0)
        return;
    lastUploadPercent = whole;
    std::string text = "upload " + std::to_string(whole) + " % of " +
                       format("%.1f", uploadTotal / 1e6) + " MB, " + format("%.1f", rate) + " MB/s";
    show("upload", text,
         {{"bytes", doneBytes}, {"total", uploadTotal}, {"percent", whole}, {"rate", rate}},
         whole == 100);
}

void Report::uploaded() {
    double seconds = std::chrono::duration<double>(Clock::now() - uploadBegin).count();
    std::string text = "uploaded " + std::to_string(uploadFiles) + " file(s), " +
                       format("%.1f", uploadTotal / 1e6) + " MB in " + format("%.1f", seconds) +
                       " s";
    // From here waiting() is true again, which it was not during the upload.
    phase = "uploaded";
    show("uploaded", text, {{"bytes", uploadDone}, {"files", uploadFiles}, {"seconds", seconds}},
         true);
}

void Report::percent(const std::string &event, double value, nlohmann::json fields) {
    int whole = (int)std::floor(value);
    if (style == Style::Plain) {
        // A plain line appears when the phase or the tenth changes: 30 is printed, 37 is not, 40
        // is. Comparing the phase too lets a new one start again at 0.
        if (decilePhase == event && whole / 10 == lastDecile) return;
        decilePhase = event;
        lastDecile = whole / 10;
    }
    std::string text = event + " " + std::to_string(whole) + " %";
    if (event == "writing" && fifo >= 0) text += ", fifo " + std::to_string(fifo) + " %";
    // JSON gets the value unrounded, while the text shows the whole percent.
    fields["percent"] = value;
    show(event, text, fields, whole >= 100);
}

void Report::jobLine(const Line &line) {
    const std::string &t = line.text;
    int a = 0, b = 0, c = 0, used = 0;
    if (line.tag == "INFO") {
        // The reservation notice comes before the hint that names the
        // reservation; the writer's number is looked for in all of it.
        lastInfo += t + "\n";
        message(t);
        return;
    }
    if (line.tag == "CDRECORD") {
        // The recording tool's own progress line carries the fill level of
        // its buffer, which the progress hints do not.
        const char *f = strstr(t.c_str(), "MB written (fifo");
        if (t.rfind("Track ", 0) == 0 && f != nullptr && sscanf(f, "MB written (fifo %d", &a) == 1)
            fifo = a;
        return;
    }
    if (line.tag != "HINT") return;
    std::string infos;
    // Any hint uses up the INFO lines gathered so far, so a number from an older notice can't be
    // taken for the reserved writer's.
    infos.swap(lastInfo);
    char path[64];
    // %n stores how many characters were read and is not counted in the result. Comparing it with
    // the length rejects trailing text, and also a path over 63 characters, of which a rest would
    // remain.
    if (sscanf(t.c_str(), "job %d %63s%n", &a, path, &used) == 2 && (size_t)used == t.size() &&
        a > 0 && path[0] == '/') {
        // The page anyone may be sent to for this job's progress and result.
        std::string page = webBase + path;
        if (style == Style::Json) {
            show("job", "job " + std::to_string(a) + ": " + page, {{"job", a}, {"page", page}},
                 true);
        } else {
            message("job " + std::to_string(a) + ", its progress on " + page);
        }
    } else if (sscanf(t.c_str(), "rank %d%n", &a, &used) == 1 && (size_t)used == t.size()) {
        phase = "queued";
        int ahead = a;
        show("queued", "waiting: " + std::to_string(ahead) + " ahead", {{"ahead", ahead}}, true);
    } else if (t == "writer reserved") {
        phase = "insert";
        std::string writer = "the writer";
        int number = 0;
        // If no number above 0 follows "No.", the text says "the writer" and the JSON field is
        // left out.
        const char *no = strstr(infos.c_str(), "No.");
        if (no != nullptr && sscanf(no, "No. %d", &a) == 1 && a > 0) {
            number = a;
            writer = "writer " + std::to_string(a);
        }
        nlohmann::json f = nlohmann::json::object();
        if (number > 0) f["writer"] = number;
        show("insert", "insert a disc into " + writer, f, true);
    } else if (t == "CD detected") {
        // Leaving "insert" makes waiting() false: from now on the job is past its wait.
        phase = "disc";
        show("disc", "disc detected", nlohmann::json::object(), true);
    } else if (t == "blanking TOC" || t == "dvd-format started") {
        phase = "blanking";
        show("blanking", "blanking", nlohmann::json::object(), true);
    } else if (t == "making image") {
        phase = "imaging";
        show("imaging", "making image", nlohmann::json::object(), true);
    } else if (t == "image ready") {
        show("image-ready", "image ready", nlohmann::json::object(), true);
    } else if (t == "cdrecord started" || t == "growisofs started") {
        phase = "writing";
        // Both are reset for each recording, so that the track lines and fifo level of an earlier
        // one don't affect this one.
        trackLines = false;
        fifo = -1;
        percent("writing", 0, nlohmann::json::object());
    } else if (sscanf(t.c_str(), "Track %d: %d of %d%n", &c, &a, &b, &used) == 3 &&
               (size_t)used == t.size()) {
        long long done = a, total = b;
        trackLines = true;
        phase = "writing";
        double p = total > 0 ? 100.0 * done / total : 100.0;
        nlohmann::json f = {{"megabytes", done}, {"total", total}};
        if (fifo >= 0) f["fifo"] = fifo;
        percent("writing", p, f);
    } else if (t.rfind("percentDone ", 0) == 0) {
        // The 12 skips "percentDone " with its space.
        double p = atof(t.c_str() + 12);
        // While a CD is written its track lines count; an image made on
        // the fly reports its own percentage beside them.
        if (phase == "imaging" || phase == "verifying" || phase == "blanking" ||
            (phase == "writing" && !trackLines))
            percent(phase, p, nlohmann::json::object());
    } else if (t == "fixating") {
        phase = "fixating";
        show("fixating", "fixating", nlohmann::json::object(), true);
    } else if (t == "verifying") {
        phase = "verifying";
        percent("verifying", 0, nlohmann::json::object());
    }
}

void Report::finished(bool ok, const std::string &text) {
    phase = "done";
    if (ok) {
        if (style == Style::Terminal) {
            // The closing line is forced past the redraw limit, then ended so that it stays on the
            // screen.
            show("done", "done: " + text, nlohmann::json::object(), true);
            endLine();
        } else {
            show("done", "done: " + text, {{"ok", true}}, true);
        }
    } else {
        error(text);
        // With JSON a failure gives two events: "error" from error(), then "done" with ok false,
        // so "done" comes last either way.
        if (style == Style::Json) show("done", text, {{"ok", false}}, true);
    }
}

}  // namespace bstburn
