// One burning-protocol connection: greeting, command loop and replies.
#pragma once

#include <cstdio>
#include <ctime>

#include <functional>
#include <memory>
#include <string>

#include "base/queue.h"
#include "base/string.h"
#include "burn/medium.h"
#include "burn/options.h"
#include "burn/recorder.h"
#include "burn/sink.h"
#include "server/client_connection.h"
#include "server/held_devices.h"
#include "server/slots.h"
#include "server/statistics.h"

class Session;
class TlsSession;
class Store;
struct ServerContext;

void formatTimeCompact(time_t t, char *buffer, size_t size);
void formatTimeName(time_t t, char *buffer, size_t size);
void formatTimeLog(time_t t, char *buffer, size_t size);

// The burning protocol of one client connection: the greeting, the command
// loop over the command table, the burn jobs and the devices they hold. The
// client's bytes are the ClientConnection part's. Built and used on the
// connection's own thread only; what other threads see of it (the status
// pages, the queues) is what it copies into the shared records of its
// ServerContext. The DVD subclass replaces the recording operations.
class Server : public ServiceWaiter, public LineSink {
  public:
    // tls, when not null, is the session the connection's bytes pass
    // through; it outlives the server.
    Server(int descriptor, ServerContext &context, TlsSession *tls = nullptr);
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    // Virtual: a connection is deleted as a Server whatever its subclass.
    virtual ~Server();

    // Reads and runs command lines until the client quits or goes.
    void run();
    // Reads one command line and runs it: its final reply is sent on every
    // path, and quitRequested is set when the connection is to end.
    void readCommand();
    // The client's end: the lines and replies sent to it, its input.
    ClientConnection &connection() { return *link; }

    // The path for the next tool's output: below logDir, the user's
    // directory, the connection's start and a count.
    void childLogPath(char *buffer, size_t size) override;

    bool loggedIn() const { return !passwordHash.equals("unknown"); }
    // What closing the connection would take from its user.
    bool holdsSomething() const;

    // The writer and the reader the connection holds; -1 while none.
    int writerIndex() const { return devices.index(HeldDevices::kWriter); }
    int readerIndex() const { return devices.index(HeldDevices::kReader); }
    // What the statistics record of the connection, a copy.
    ConnectionFacts connectionFacts() const;

    String userName;
    BurnOptions options;
    Session *currentSession = nullptr;
    bool quitRequested = false;

  protected:
    // Checks that the writer can write DVD+RW media; the DVD subclass knows.
    virtual void checkDVDWriter();
    // Checks that the connection's writer can write BD media.
    virtual void checkBDWriter();
    // The recording operations the DVD subclass replaces for its media.
    virtual void run_cdrecordBlank(const char *mode);
    virtual void writeDVD();

    // True when the writer holds no usable disc; with openTray an empty
    // closed tray is opened so that a disc can be put in.
    bool noDisc(bool openTray);
    // Sets the medium record's isBlank from the disc's table of contents.
    void readTOC();
    // image: the mkisofs run_mkisofs started for a burn on the fly, or null.
    void writeCD(const BurnSource &source, std::unique_ptr<Process> image = nullptr);
    // The drivers for the writer the connection holds.
    Recorder recorder();
    // What the open session gives the drivers.
    BurnSource burnSource();
    // The record of the writer the connection holds.
    WriterStatus &writerRecord();

    // When the writer started on the current job, for the statistics.
    time_t writerStartTime = 0;
    MediumState medium;
    ServerContext &context;
    // Declared after context, which it uses.
    HeldDevices devices;

  private:
    // The drivers' lines, gated as every line of a tool is.
    void toClient(const char *tag, const char *text) override;
    // Tells the client its rank while it waits; any input from the client
    // cancels the wait.
    bool waitForService(ServiceQueue *queue, int slots) override;
    int queueNumber() const override { return connectionNumber; }
    void greet();
    void composeGreeting();
    void execute();

    // The command table and its entries.
    struct Command;
    struct CommandCall;
    // The command handlers (commands.cpp).
    struct Commands;
    static const Command *findCommand(const char *word);
    // sent: the line as the client sent it, which a recording keeps.
    void gateAndDispatch(const Command *found, const char *command, int n, std::string *args,
                         const std::string &sent);
    void runCommand(const Command &command, const char *word, int n, std::string *args);
    void setFlag(bool &flag);
    void requireLogin();
    void requireSession();
    Store &requireStore();
    void closeSession();
    void openSession(int n, std::string *args, bool isNew);
    void linkFile(const std::string &source, const std::string &target);
    void linkTrack(const std::string &source, const std::string &kind);
    // Writes the current line back with the words from firstSecret on
    // masked, for the log and the saved lines.
    void maskSecrets(const std::string *words, int count, int firstSecret);
    // Notes the size of the data a command's line announces, which follows
    // the line; ends the connection when the size cannot be read.
    void expectData(const Command *found, const char *command, int n, const std::string *args);
    // The announced size of the current upload's data that nobody has taken
    // yet (-1: none); the taker reads the data, or drops what it refuses.
    long long takePendingData();
    void listDirectory(const std::string &directory);
    void listProjects();
    void saveProject(const std::string &name);
    void loadProject(const std::string &name);
    void login(const std::string &user, const std::string &password);
    void setUser(int n, std::string *args);
    // The logged-in user's directory below homeDir, opened without
    // following a link; with create it is made when missing.
    int openUserDirectory(bool create);
    FILE *openProject(const std::string &name, bool forWriting);

    // The writer jobs: from the command to the final reply, the devices
    // held released on every path. Each runs as a numbered job
    // (base/job_book.h), which sends the final OK.
    void numberedJob(const char *kind, void (Server::*job)());
    // The number of the running writer job, 0 outside one.
    int jobNumber = 0;
    void blankJob();
    void burnSessionJob();
    void burnCopyJob();
    // The device a burn job holds (server/lease.h).
    class Lease;
    // One copy of a burn job, each under the job's lease.
    void burnSessionCopy(int copy, bool isData, const BurnSource &source);
    void burnCopyCopy(int copy);
    // Blanks the table of contents of an erasable disc before the write.
    void blankTOCBeforeWrite();
    void logCopySuccess(int copy);
    // The same look as noDisc at another drive (the reader): device text,
    // and how its tray is opened.
    bool noDiscIn(const char *device, bool openTray, void (Server::*eject)());
    void ejectReader();
    void ejectWriter();
    void readATIP();
    // Reads the ATIP and fails with "Invalid medium!" and what the writer
    // holds when that is not the kind of disc the burn writes.
    void checkMediumKind();
    // Empties the writer's image file when sessions are not kept.
    void truncateImage();
    void verify();

    // The writer's reservation for the job's disc.
    void reserveWriter();
    // Waits, as reserveWriter waits for a blank, for the master in the
    // reader the connection holds.
    void waitForMaster();
    void sendReservationNotice();
    // The wait of a reservation for its disc: looks until noDiscYet says
    // there is one, the client speaks, or the record's time has passed.
    enum class DiscWait { kDetected, kCancelled, kExpired };
    DiscWait waitForDisc(const std::function<bool()> &noDiscYet, const WriterStatus &record);
    // How long the waits for a disc take, scaled by discWaitPercent.
    int discWaitMs(int seconds);

    // What the statistics record of the burn job that ends now, a copy.
    JobFacts jobFacts() const;

    // Null only while the constructor fails.
    std::unique_ptr<ClientConnection> link;
    time_t connectionStartTime;
    time_t sessionStartTime = 0;
    time_t burnRequestTime = 0;
    // Which port the client came to, as "tcp/12411" or "tls/12443".
    std::string portLabel;
    // Wide: a long connection may announce more than 2 GB in all.
    long long bytesReceived = 0;
    String peerName;
    String clientUserName;
    int connectionNumber;
    String clientSystemName, clientSystemVersion;
    String clientUserId;
    String passwordHash;
    // The session that is removed from the spool when the connection ends.
    std::string registeredSessionName;
    FILE *projectFile = nullptr;
    // The words of the current line in which a control character was
    // escaped and replaced (bit i for word i).
    unsigned escapedControls = 0;
    int childLogCounter = 0;
    bool counted = false;
    ProtocolSlots::Slot slot;
    bool commandSeen = false;
    long long pendingData = -1;
};
