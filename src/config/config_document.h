// The documents the configuration writes about itself: the file a first
// start creates, the page that shows the settings in effect, and the
// greeting and waitForCD texts a client is shown.
#pragma once

#include "base/string.h"

class ConfigSnapshot;

// Writes the settings of one snapshot. It reads nothing but the snapshot,
// which never changes, so any thread may write a document at any time; the
// snapshot must outlive the writer.
class ConfigDocument {
  public:
    explicit ConfigDocument(const ConfigSnapshot &settings) : settings(settings) {}

    // Appends every section to document, with HTML markup or as file text.
    void write(String &document, bool html) const;
    // The file the parser reads back, at path; throws when it cannot be
    // written whole.
    void createFile(const char *path) const;
    // A new page per call, owned (and deleted) by the caller, so that two
    // requests never build into the same text.
    String *page() const;

  private:
    const ConfigSnapshot &settings;
};

// The texts a new station starts with, at path; throw when they cannot be
// written whole.
void createGreeting(const char *path);
void createWaitForCD(const char *path);
