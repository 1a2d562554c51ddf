// DVD+RW writing of a connection: the writer check of "setMedium", the
// blank, and the session write with its retries.
#include "server/dvdplusrw.h"

#include <memory>

#include "base/exception.h"
#include "base/log.h"
#include "config/config.h"
#include "server/context.h"

namespace {

// Counts the first growisofs run as well as the repeats, so the failure of run 3 is the one the
// caller sees.
constexpr int kWriteAttempts = 3;

}  // namespace

// Builds a new recorder on every call, so whatever one run leaves in it, such as writerStartTime,
// is lost unless the caller copies it out.
DVDRecorder DVDplusRW::dvdRecorder() {
    return DVDRecorder(context.config, writerIndex(), writerRecord(), medium, *this);
}

void DVDplusRW::checkDVDWriter() {
    Config &cfg = context.config;
    if (cfg.settings().writers[0].modelFromInquiry) return;
    const char *model = orEmpty(cfg.settings().writers[0].model);
    throw new Exception("%s does not seem to be a DVD+RW writer", model);
}

void DVDplusRW::checkBDWriter() {
    const ConfigSnapshot &settings = context.config.settings();
    // A negative index falls back to entry 0 of the configured writers.
    int index = writerIndex() >= 0 ? writerIndex() : 0;
    const char *model = settings.writers[index].model ? settings.writers[index].model : "";
    // A model text that did not come from the inquiry is refused even if it names a BD writer.
    if (settings.writers[index].modelFromInquiry && modelWritesBD(model)) return;
    throw new Exception("%s does not seem to be a BD writer", model);
}

void DVDplusRW::checkBDMedium() {
    MediaInfo info = dvdRecorder().readMediaInfo();
    bool wantR = options.medium == kMediumBDR;
    const char *wanted = mediumName(options.medium);
    if (wantR ? info.isBDR() : info.isBDRE()) {
        if (wantR && medium.discClosed)
            throw new Exception("Invalid medium! The BD-R in the writer is closed.");
        return;
    }
    // A name without a space is kept whole, because find then returns npos.
    if (info.profile > 0 && !info.name.empty()) {
        // "BD-R SRM+POW" and the like: the kind is the first word.
        std::string kind = info.name.substr(0, info.name.find(' '));
        throw new Exception("Invalid medium! The writer holds a %s, not a %s.", kind.c_str(),
                            wanted);
    }
    if (info.nonDVD) {
        throw new Exception("Invalid medium! The writer holds a %s, not a %s.",
                            medium.erasable ? "CD-RW" : "CD-R", wanted);
    }
    throw new Exception("Invalid medium! The writer reads no %s in it.", wanted);
}

void DVDplusRW::run_cdrecordBlank(const char *mode) {
    if (options.medium == kMediumBDR)
        throw new Exception("Invalid medium! A BD-R cannot be blanked.");
    // Throws on a wrong disc before anything is erased.
    if (options.medium == kMediumBDRE) checkBDMedium();
    if (!isGrowisofsMedium(options.medium)) {
        Server::run_cdrecordBlank(mode);
        return;
    }
    DVDRecorder dvd = dvdRecorder();
    dvd.blank(options, mode);
    writerStartTime = dvd.writerStartTime;
}

void DVDplusRW::growisofs(bool announce) {
    DVDRecorder dvd = dvdRecorder();
    try {
        dvd.growisofs(options, burnSource(), forceInitialSession, announce);
    } catch (Exception *) {
        // The recorder dies with this scope, so its start time is saved on failure too; the bare
        // throw passes on the same exception object, still unfreed.
        writerStartTime = dvd.writerStartTime;
        throw;
    }
    writerStartTime = dvd.writerStartTime;
}

void DVDplusRW::run_DVDplusRW_format() {
    // A formatted BD-RE is formatted again only with -force.
    dvdRecorder().run_DVDplusRW_format(options.medium == kMediumBDRE);
}

void DVDplusRW::writeDVD() {
    dvdRecorder().checkLargeFiles(burnSource());
    if (isBDMedium(options.medium)) checkBDMedium();
    // The flag is a member and would otherwise carry over from an earlier write on this
    // connection.
    forceInitialSession = false;
    // Nothing formats a BD-R blank again.
    bool formats = options.medium != kMediumBDR;
    if (options.format && formats) run_DVDplusRW_format();
    // Left only by return or throw. Example: run 1 fails on a blank disc and sets
    // forceInitialSession, run 2 fails and the disc is formatted, run 3 fails and its exception
    // goes to the caller.
    for (int attempt = 1;; attempt++) {
        try {
            growisofs(attempt == 1);
            return;
        } catch (Exception *e) {
            logger().log(
                3, String::empty + "DVDplusRW::writeDVD attempt " + attempt + ": " + e->message);
            // A failure that the retries would take leaves the disc
            // unwritten all the same when no attempt follows: the job must
            // not report it written.
            if (attempt == kWriteAttempts) throw;
            // Must come after the rethrow above, which needs the object alive; from here each
            // continue frees it.
            std::unique_ptr<Exception> failure(e);
            // Repeated as it was, with no format and no change of session mode.
            if (e->message.startsWith("unable to open")) continue;
            if (formats && (options.blankTOC || forceInitialSession)) {
                run_DVDplusRW_format();
                continue;
            }
            // Refreshes medium, so that isBlank describes the disc after the failed run.
            readTOC();
            // A disc that is no longer blank is not started anew; release keeps the exception from
            // being deleted while it is thrown.
            if (!medium.isBlank) throw failure.release();
            forceInitialSession = true;
        }
    }
}
