// One open session directory of the spool: the files, directories, links
// and tracks a client sends, laid out as numbered tracks, and the counts
// kept in the info file when the session ends.
#pragma once

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "base/file.h"

class AudioToWAV;
class ServiceWaiter;

class Store;

// The counts of an info file "BSTserver.info".
struct SessionInfo {
    int files = 0;
    int tracks = 0;
    long long sizeInKBytes = 0;
};

// Reads the info file of a session directory into info; a name missing
// from the file leaves its value as it was. True only when the file holds
// the size, which a session that ended writes first.
bool readSessionInfo(const std::string &dir, SessionInfo &info);
// The counts as the directory holds them: for an info file that a crash
// left empty, or one that cannot be read.
void countSessionDir(const std::string &dir, SessionInfo &info);
// The info file's counts, or those of the directory where the file does
// not have them. False (all zeros) when there is no info file at all.
bool sessionInfoOf(const std::string &dir, SessionInfo &info);
// Removes what an earlier process left half done in a session directory:
// a file or track being received, an info file being written.
void removeLeftovers(const std::string &dir);

class Session {
  public:
    // Large enough that system calls are not what an upload spends its
    // time on, small enough that eight of them at once hardly show in the
    // daemon's memory.
    static constexpr int kBlockSize = 256 * 1024;
    // Files up to this size go through one block the session keeps, not
    // one of their own.
    static constexpr int kSmallBlockSize = 64 * 1024;

    // Reads the info file of an existing directory, or creates the directory
    // with an empty info file.
    Session(Store &store, ServiceWaiter *server, const char *name, const char *dirPath);
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    // Writes the info file and gives the slot back to the store.
    ~Session();

    // A file is received under a name of the session directory that no
    // client can name and no burn takes; it gets its own name only when it
    // is finished, so a crash or a dropped connection never leaves a part
    // of it looking whole.
    void putFileStart(const char *name);
    void putFileContinue(FILE *in, int length);
    // Finishes the file: mode -1 leaves mode and times as they are.
    void putFileEnd(int mode, time_t time);
    void putFile(FILE *in, const char *name, int length, int mode, time_t time);
    void mkdir(const char *name, int mode, time_t time);
    void linkFile(const char *target, const char *name);
    void linkTrack(const char *source, const char *kind);
    void remove(const char *name);

    void copy(const char *data, FILE *out, int length);
    // remaining counts down as the bytes are read, also when it fails.
    void copy2(FILE *in, FILE *out, long long &remaining);
    void copy2(FILE *in, int fd, long long &remaining);
    // Finishes the track being received, then numbers a new one; for the
    // audio kinds with startConverter its converter starts here.
    void newTrack(const char *kind, bool startConverter);

    // Like a file, a track is received under a name no burn takes, and it
    // gets its own when it is finished: by the next track, by the walk of
    // a burn, or by the end of the session. A put that fails drops the
    // whole track, and the track number is free again.
    //
    // length bytes of the current track, read from in: through the
    // converter for audio, as they are for other kinds. Only a track that
    // this session started and is still receiving takes data ("cannot
    // store track" otherwise).
    void putTrackData(FILE *in, long long length);
    // Ends the converter's input, stores the rest of its output and writes
    // the header; the track then has its name.
    void closeAudioTrack();
    AudioToWAV *getAudioConverter() const { return audioConverter.get(); }

    // Paths of the tracks in number order; null after the last.
    const char *firstTrack();
    const char *nextTrack();

    ServiceWaiter *getServer() const { return server; }
    const std::string &getName() const { return name; }
    const std::string &getDir() const { return dir; }
    const std::string &getCurrentTrack() const { return currentTrack; }
    int getCurrentTrackNo() const { return currentTrackNo; }

    int files = 0;
    int tracks = 0;
    long long sizeInKBytes = 0;

  private:
    class CopyBuffer;
    void ensureDataTrack();
    // putFile of a name without "", "." or a trailing '/' among its parts:
    // the same checks as putFileStart and putFileEnd, made on directories
    // held open instead of walking the path again for each.
    void putWholeFile(FILE *in, const char *name, int length, int mode, time_t time);
    // The directory the last part of name goes into, below the data track,
    // made where missing; throws as putFileStart would.
    int parentOf(const std::string &parent);
    // Every change of the tree other than a whole file's forgets the
    // directories held for them.
    void forgetDirs();
    void checkLinks(const char *name);
    std::string inTrack(const char *name) const;
    void writeInfoFile();
    // Drops the file being received, with what it was charged.
    void discardOpenFile();
    // The file being received when no end of it comes: kept with its own
    // name when all its pieces arrived, else dropped; the log says which.
    void settleOpenFile(const char *why);
    std::string receivingPath() const;
    std::string trackReceivingPath() const;
    // The track being received gets its name, or, when it cannot, is dropped.
    void finishTrack();
    void nameTrack();
    // Forgets the track being received: its converter, its data and what
    // it was charged, and its number.
    void dropTrack();
    // Session::copy for the track being received, which keeps count of
    // what it charged.
    void storeTrackBlock(const char *data, FILE *out, int length);

    Store &store;
    ServiceWaiter *server;
    std::string name;
    std::string dir;
    FILE *openFile = nullptr;
    // Kilobytes charged for the file being received.
    long long openFileKBytes = 0;
    // Every piece announced for the file being received arrived: a session
    // that ends before its end was announced keeps it.
    bool openFileWhole = true;
    std::string currentFile;
    // The track currentFile lies in, and its name there.
    std::string currentFileTrack;
    std::string currentFileName;
    std::string currentTrack;
    int currentTrackNo = 0;
    int linkCount = 0;
    // A reopened directory may hold links made by an earlier connection.
    bool mayHoldLinks = false;
    // The current track's data is in the track receiving file.
    bool receivingTrack = false;
    long long trackKBytes = 0;
    std::unique_ptr<AudioToWAV> audioConverter;
    // Held for putWholeFile: the session directory, the current data
    // track (the track of trackDirPath) and the last file's parent
    // directory (parentDirName, relative to the track).
    UniqueFd sessionDir;
    UniqueFd trackDir;
    std::string trackDirPath;
    UniqueFd parentDir;
    std::string parentDirName;
    std::unique_ptr<CopyBuffer> smallBlock;
};
