// The encrypted port's certificate: read at start-up and again on SIGHUP,
// so that a renewed certificate needs no restart.
#pragma once

#include <memory>
#include <mutex>
#include <string>

class Config;
class TlsCredentials;

// Safe to call from any thread. A connection takes the credentials in force
// when it is accepted and keeps them to its end; a reload replaces them for
// the connections after it only.
class TlsCertificate {
  public:
    explicit TlsCertificate(Config &config) : config(config) {}

    // Reads the files the configuration names. When they cannot be used
    // the previous credentials stay in force, the log says why, and the
    // result is false.
    bool reload();
    // Null before the first reload that succeeded.
    std::shared_ptr<const TlsCredentials> current() const;

  private:
    Config &config;
    mutable std::mutex lock;
    std::shared_ptr<const TlsCredentials> credentials;
};
