// User accounts: one line "user:stored password:e-mail" per account in the
// accounts file. One mutex serialises every operation of every connection.
//
// The stored password is either a yescrypt hash with a salt of its own
// ("$y$..."), which every new or changed password gets, or the 11 characters
// of the old DES form (fixed salt, first 8 characters counted), which older
// files hold: such a line still logs in and is rewritten as yescrypt at its
// first successful login.
//
// A lock on the file's directory serialises the changes with those of other
// processes (the daemon and "BSTserver --add-account" run side by side).
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The old form: the 11 characters that DES crypt with the salt "q4" gives
// after the salt. Kept to check (and then replace) the lines of older files.
std::string maskPassword(const char *password);

// The stored form of a new or changed password: yescrypt, random salt,
// every character of the password counted.
std::string hashPassword(const char *password);

// True when the clear password matches the stored form, either one.
bool passwordMatches(const char *password, const std::string &stored);

class Accounts {
  public:
    // mailProgram: the program that takes "-s subject address" and the
    // message on standard input; looked up along PATH when it holds no '/'.
    explicit Accounts(const char *path, const char *mailProgram = "mail");

    void getByID(const char *userName, char *password, char *eMail, int size);
    // Checks the clear password; returns the stored form it matched (the
    // new one when an old DES line was just rewritten).
    std::string login(const char *userName, const char *password);
    // storedPassword is written as given (a hash, see hashPassword).
    void add(const char *userName, const char *storedPassword, const char *eMail);
    // Stores hashPassword of the clear password.
    void changePassword(const char *userName, const char *password);
    void remove(const char *userName);
    void newAccount(const char *userName, const char *eMail);
    // The administrator's way without mail: the same checks as newAccount,
    // and the generated password is returned instead of mailed.
    std::string addWithPassword(const char *userName, const char *eMail);
    // A new generated password for an existing account ("Unknown user." else).
    std::string resetPassword(const char *userName);
    // Throws "Unknown user." when there is no such account.
    void removeExisting(const char *userName);
    // Name and address of every account, in file order.
    std::vector<std::pair<std::string, std::string>> list();

    const std::string &file() const { return path; }

  private:
    void getByIDLocked(const std::string &userName, char *password, char *eMail, int size);
    void addLocked(const std::string &userName, const std::string &stored,
                   const std::string &eMail);
    // Refuses a name in use; else the accounts file opened for appending.
    int openForAppend(const std::string &userName);
    // Writes the record to disk and closes fd.
    void appendRecord(int fd, const std::string &userName, const std::string &stored,
                      const std::string &eMail);
    void replaceEntry(const std::string &userName, const std::string &text);
    bool sendMail(const std::string &eMail, const std::string &text);

    std::mutex mutex;
    std::string path;
    std::string mailProgram;
};
