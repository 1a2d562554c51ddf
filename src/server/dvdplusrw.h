// Every protocol connection is served by this subclass, which adds DVD+RW
// writing to the CD paths of Server.
#pragma once

#include "burn/dvd.h"
#include "server/server.h"

class DVDplusRW : public Server {
  public:
    DVDplusRW(int descriptor, ServerContext &context, TlsSession *tls = nullptr)
        : Server(descriptor, context, tls) {}

  private:
    // Fails with the writer's model text when that text is not what the
    // writer said of itself.
    void checkDVDWriter() override;
    // Fails unless the connection's writer said in its inquiry that it
    // writes BD.
    void checkBDWriter() override;
    // DVD+RW and BD-RE media are blanked with growisofs, a BD-R not at
    // all, anything else with cdrecord.
    void run_cdrecordBlank(const char *mode) override;
    // Up to three growisofs runs: a run that adds a session to a blank disc
    // is repeated as one that starts it, a broken disc is formatted again
    // (a BD-R, which no format erases, is not).
    void writeDVD() override;
    void growisofs(bool announce);
    void run_DVDplusRW_format();
    // What dvd+rw-mediainfo says of the disc, and whether it is the BD the
    // medium option asks for; fails naming what the writer holds.
    void checkBDMedium();
    DVDRecorder dvdRecorder();

    // Set when a growisofs run that adds a session has to be repeated as a
    // run that starts the disc anew.
    bool forceInitialSession = false;
};
