// User accounts: one line "user:masked password:e-mail" per account in the
// accounts file. One mutex serialises every operation of every connection.
#pragma once

#include <mutex>
#include <string>

// The 11 characters that DES crypt with the salt "q4" gives after the salt.
std::string maskPassword(const char *password);

class Accounts {
  public:
    // mailProgram: the program that takes "-s subject address" and the
    // message on standard input; looked up along PATH when it holds no '/'.
    explicit Accounts(const char *path, const char *mailProgram = "mail");

    void getByID(const char *userName, char *password, char *eMail, int size);
    void login(const char *userName, const char *maskedPassword);
    void add(const char *userName, const char *maskedPassword, const char *eMail);
    void changePassword(const char *userName, const char *maskedPassword);
    void remove(const char *userName);
    void newAccount(const char *userName, const char *eMail);

    const std::string &file() const { return path; }

  private:
    void getByIDLocked(const std::string &userName, char *password, char *eMail, int size);
    void addLocked(const std::string &userName, const std::string &masked,
                   const std::string &eMail);
    void replaceEntry(const std::string &userName, const std::string &text);
    bool sendMail(const std::string &eMail, const std::string &text);

    std::mutex mutex;
    std::string path;
    std::string mailProgram;
};
