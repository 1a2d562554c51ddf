// The machine checked against a configuration just read: the account it runs
// as, its directories, the encrypted port's credentials, the programs and
// their versions, the drives and the number of sessions the spool holds.
#pragma once

class Config;
struct ConfigSettings;

// One reload's checks, in their fixed order. They run in the reloading
// thread, under the reload's lock, on the reload's working copy: what they
// find (program paths, versions, drives, computed sizes) goes into that copy
// and reaches other threads only with the snapshot the reload publishes.
class ReloadChecks {
  public:
    ReloadChecks(Config &config, ConfigSettings &working) : config(config), s(working) {}

    // Throws the first failure, its hint telling the administrator what to
    // change; the checks after it do not run.
    void run();

  private:
    void checkAccount();
    void checkDirectories();
    // With tlsPort set, the certificate and key must be usable.
    void checkTls();
    void resolvePrograms();
    void checkPermissions();
    void checkMkisofs();
    void checkCdrecordVersion();
    void probeGracetime();
    void detectDevices();
    void inquireWriter(int index);
    void checkRawDevices();
    void checkGrowisofs();
    void checkMpg123();
    void checkOgg123();
    void checkSox();
    void countSessions();

    Config &config;
    ConfigSettings &s;
};

// 0 when path (and, for a directory, everything below it up to depth
// levels) is readable and writable by uid/gid by its permission bits.
int checkAccess(const char *path, int uid, int gid, int depth);
// 0 when path and everything below it belongs to uid.
int checkOwner(const char *path, int uid);
