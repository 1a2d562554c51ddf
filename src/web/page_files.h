// The files the pages are made of (templates, head, header, footer, message
// tables), read once and kept while they stay as they are on disk.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

class PageFiles {
  public:
    using Messages = std::map<std::string, std::string>;

    // The whole file, or null when it cannot be read or is a directory.
    std::shared_ptr<const std::string> text(const std::string &path);
    // The file as a message table, or null when it cannot be read.
    std::shared_ptr<const Messages> messages(const std::string &path);

  private:
    struct Entry {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        long long mtimeNs = 0;
        long long ctimeNs = 0;
        std::shared_ptr<const std::string> text;
        std::shared_ptr<const Messages> messages;
    };
    std::shared_ptr<Entry> load(const std::string &path);

    std::mutex lock;
    // An entry's text never changes; its table is made once, under the lock.
    std::map<std::string, std::shared_ptr<Entry>> entries;
};

// A message file's text as a table: key = value lines, a backslash at the
// line end continuing the value, the first line of a key winning.
void parseMessages(const std::string &content, std::map<std::string, std::string> &into);

// Reads a message file into a table as parseMessages does. False when the
// file cannot be read (a directory cannot).
bool readMessages(const std::string &path, std::map<std::string, std::string> &into);
