// DVD+RW writing of a connection: the writer check of "setMedium", the
// blank, and the session write with its retries.
#include "server/dvdplusrw.h"

#include <memory>

#include "base/exception.h"
#include "base/log.h"
#include "config/config.h"
#include "server/context.h"

namespace {

constexpr int kWriteAttempts = 3;

}  // namespace

DVDRecorder DVDplusRW::dvdRecorder() {
    return DVDRecorder(context.config, writerIndex, writerRecord(), medium, *this);
}

void DVDplusRW::checkDVDWriter() {
    Config &cfg = context.config;
    if (cfg.writerModelFromInquiry[0]) return;
    const char *model = cfg.writerModel[0] ? cfg.writerModel[0] : "";
    throw new Exception("%s does not seem to be a DVD+RW writer", model);
}

void DVDplusRW::run_cdrecordBlank(const char *mode) {
    if (options.medium != kMediumDVDplusRW) {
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
        writerStartTime = dvd.writerStartTime;
        throw;
    }
    writerStartTime = dvd.writerStartTime;
}

void DVDplusRW::run_DVDplusRW_format() {
    dvdRecorder().run_DVDplusRW_format();
}

void DVDplusRW::writeDVD() {
    forceInitialSession = false;
    if (options.format) run_DVDplusRW_format();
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
            std::unique_ptr<Exception> failure(e);
            if (e->message.startsWith("unable to open")) continue;
            if (options.blankTOC || forceInitialSession) {
                run_DVDplusRW_format();
                continue;
            }
            readTOC();
            if (!medium.isBlank) throw failure.release();
            forceInitialSession = true;
        }
    }
}
