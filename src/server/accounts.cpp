// User accounts in the accounts file: creation with a mailed password, login, password change.
#include "server/accounts.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/exception.h"
#include "base/file.h"
#include "base/log.h"
#include "server/mail.h"

namespace {

constexpr int kLine = 1024;
// The longest name of a new account: with "-" and a project name it still
// fits a session directory's name. Accounts from before may be longer, up
// to what a directory name can hold.
constexpr size_t kMaxUserName = 64;
constexpr size_t kMaxPathComponent = 255;

// Every ':' of a text that becomes a field turns into '_'.
std::string field(const char *text) {
    std::string s = text ? text : "";
    for (char &c : s) {
        if (c == ':') c = '_';
    }
    return s;
}

struct FileCloser {
    void operator()(FILE *f) const {
        if (f) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The accounts file open for appending, closed unless handed on.
class AppendFile {
  public:
    explicit AppendFile(int descriptor) : fd(descriptor) {}
    AppendFile(const AppendFile &) = delete;
    AppendFile &operator=(const AppendFile &) = delete;
    ~AppendFile() {
        if (fd >= 0) close(fd);
    }
    int release() {
        int out = fd;
        fd = -1;
        return out;
    }

  private:
    int fd;
};

// A missing file (and only a missing one) is a file without accounts, so
// that a fresh installation can create its first account.
FilePtr openForReading(const std::string &path, bool *missing) {
    FilePtr f(fopen(path.c_str(), "re"));
    if (missing) *missing = !f && errno == ENOENT;
    return f;
}

bool parseRecord(const char *line, char *user, char *password, char *eMail) {
    return sscanf(line, "%1023[^:]:%1023[^:]:%1023[^:\n]", user, password, eMail) == 3;
}

// A user name names the user's directories (below homeDir and logDir) and
// the beginning of the user's session directories: it must be one path
// component that stays inside them.
bool isPathComponent(const std::string &name) {
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxPathComponent)
        return false;
    for (unsigned char c : name) {
        if (c < ' ' || c == 127 || c == '/') return false;
    }
    return true;
}

std::string firstField(const char *line) {
    const char *colon = strchr(line, ':');
    return colon ? std::string(line, colon - line) : std::string(line, strcspn(line, "\n"));
}

// crypt_data is large (about 32 kB): on the heap, and wiped after use since
// it holds the clear password for a while.
struct CryptData {
    CryptData() : data(new crypt_data()) {}
    ~CryptData() { explicit_bzero(data.get(), sizeof *data); }
    std::unique_ptr<crypt_data> data;
};

// Holds an exclusive lock on the directory of the accounts file while an
// account changes. The directory, not the file: a change renames a new file
// over the old one, and a lock on the old one would then guard nothing. The
// directory is what the daemon and the administrator's command both reach
// (the daemon's group owns it), and nothing else locks it.
class ChangeLock {
  public:
    explicit ChangeLock(const std::string &accounts) {
        size_t slash = accounts.rfind('/');
        std::string dir = slash == std::string::npos ? "." : accounts.substr(0, slash + 1);
        fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw new Exception("Cannot open %s.", dir.c_str());
        while (flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                close(fd);
                throw new Exception("Cannot lock %s.", dir.c_str());
            }
        }
    }
    ChangeLock(const ChangeLock &) = delete;
    ChangeLock &operator=(const ChangeLock &) = delete;
    ~ChangeLock() { close(fd); }  // closing releases the lock

  private:
    int fd;
};

void checkNewAccount(const std::string &userName, const std::string &eMail) {
    static const char *const reserved[] = {"CDinfos", "archive",  "bin",      "connects", "lineStr",
                                           "log",     "projects", "sessions", "vlog"};
    for (const char *r : reserved) {
        if (userName == r) throw new Exception("reserved user name");
    }
    if (userName.find(".log") != std::string::npos || userName.find(".vlog") != std::string::npos)
        throw new Exception("reserved user name");
    for (const char *bad : {"-", ":", "/", "\\", ".."}) {
        if (userName.find(bad) != std::string::npos) throw new Exception("invalid user name");
    }
    // The name becomes a line of the accounts file and a path component;
    // a leading "." would hide its directories, a leading "-" makes it an
    // option to any tool that sees it.
    if (!isPathComponent(userName) || userName.size() > kMaxUserName || userName[0] == '.' ||
        userName[0] == '-')
        throw new Exception("invalid user name");
    // The address becomes an argument of the mail program: nothing that it
    // could take for an option, no blanks or control characters, and a
    // domain to go to.
    bool badAddress = eMail.empty() || eMail[0] == '-' || eMail.find('@') == std::string::npos;
    for (unsigned char c : eMail) {
        if (c <= ' ' || c == 127) badAddress = true;
    }
    if (badAddress) throw new Exception("invalid e-mail address");
}

// Eight capital letters from the kernel's random source.
std::string generatePassword() {
    char password[9];
    unsigned char random[8];
    for (size_t got = 0; got < sizeof random;) {
        ssize_t n = getrandom(random + got, sizeof random - got, 0);
        if (n > 0)
            got += n;
        else if (errno != EINTR)
            throw new Exception("no random source for the password");
    }
    // 256 is no multiple of 26: redraw the few bytes that would bias it.
    for (int i = 0; i < 8; i++) {
        while (random[i] >= 234) {
            if (getrandom(&random[i], 1, 0) != 1 && errno != EINTR)
                throw new Exception("no random source for the password");
        }
        password[i] = (char)('A' + random[i] % 26);
    }
    password[8] = 0;
    std::string text = password;
    memset(password, 0, sizeof password);
    return text;
}

}  // namespace

std::string maskPassword(const char *password) {
    CryptData work;
    const char *hash = crypt_r(password ? password : "", "q4", work.data.get());
    // Without a hash every password would compare equal: refuse instead.
    if (hash == nullptr || strlen(hash) < 13 || hash[0] == '*')
        throw new Exception("Cannot mask the password.");
    return std::string(hash + 2, 11);
}

std::string hashPassword(const char *password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: libcrypt draws the salt from the system's source.
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr)
        throw new Exception("Cannot mask the password.");
    CryptData work;
    const char *hash = crypt_r(password ? password : "", salt, work.data.get());
    if (hash == nullptr || hash[0] != '$' || strchr(hash, ':') != nullptr)
        throw new Exception("Cannot mask the password.");
    return hash;
}

namespace {

// Compares without stopping at the first difference, so that the time
// taken does not tell how much of a guess was right.
bool sameText(const std::string &a, const std::string &b) {
    unsigned char diff = a.size() != b.size();
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++) diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

bool isOldForm(const std::string &stored) {
    return stored.empty() || stored[0] != '$';
}

}  // namespace

bool passwordMatches(const char *password, const std::string &stored) {
    if (isOldForm(stored)) return sameText(maskPassword(password), stored);
    CryptData work;
    const char *hash = crypt_r(password ? password : "", stored.c_str(), work.data.get());
    // A stored text that is no hash libcrypt knows gives "*0" or null: no match.
    return hash != nullptr && hash[0] == '$' && sameText(hash, stored);
}

Accounts::Accounts(const char *file, const char *mail) : path(file), mailProgram(mail) {}

void Accounts::getByIDLocked(const std::string &userName, char *password, char *eMail, int size) {
    if (size < 20) throw new Exception("Accounts::getByID: size = %d.", size);
    password[0] = 0;
    eMail[0] = 0;
    bool missing = false;
    FilePtr f = openForReading(path, &missing);
    if (!f) {
        if (missing) return;
        throw new Exception("Cannot open %s.", path.c_str());
    }
    char line[kLine], user[kLine], pw[kLine], mail[kLine];
    while (fgets(line, sizeof line, f.get())) {
        if (line[0] == '#') continue;
        if (!parseRecord(line, user, pw, mail)) continue;
        if (userName == user) {
            snprintf(password, size, "%s", pw);
            snprintf(eMail, size, "%s", mail);
            return;
        }
    }
    if (ferror(f.get())) throw new Exception("Cannot open %s.", path.c_str());
}

void Accounts::getByID(const char *userName, char *password, char *eMail, int size) {
    getByIDLocked(field(userName), password, eMail, size);
}

std::string Accounts::login(const char *userName, const char *password) {
    // An account line written by hand before names were checked may name
    // a directory outside the user's own ("." is all of homeDir).
    if (!isPathComponent(field(userName))) throw new Exception("invalid user name");
    std::lock_guard<std::mutex> lock(mutex);
    std::string user = field(userName);
    char pw[kLine], mail[kLine];
    getByIDLocked(user, pw, mail, sizeof pw);
    if (pw[0] == 0) throw new Exception("Unknown user.");
    std::string stored = pw;
    if (!passwordMatches(password, stored)) throw new Exception("Invalid password.");
    if (isOldForm(stored)) {
        // The old form cracks offline in minutes: replace it now that the
        // clear password is at hand. The login stands even when the file
        // cannot be rewritten; the next one tries again.
        try {
            std::string fresh = hashPassword(password);
            ChangeLock change(path);
            replaceEntry(user, user + ":" + fresh + ":" + mail + "\n");
            stored = fresh;
            logger().log(2, String::empty + "login: the password of " + user.c_str() +
                                " is now stored as yescrypt");
        } catch (Exception *e) {
            std::unique_ptr<Exception> owned(e);
            logger().log(1, String::empty + "login: " + e->message);
        }
    }
    return stored;
}

int Accounts::openForAppend(const std::string &userName) {
    char pw[kLine], mail[kLine];
    getByIDLocked(userName, pw, mail, sizeof pw);
    if (pw[0] != 0) throw new Exception("ID already in use.");
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw new Exception("Cannot write to the accounts file.");
    return fd;
}

void Accounts::appendRecord(int fd, const std::string &userName, const std::string &stored,
                            const std::string &eMail) {
    std::string record = userName + ":" + stored + ":" + eMail + "\n";
    bool ok = write(fd, record.data(), record.size()) == (ssize_t)record.size();
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok) throw new Exception("Cannot write to the accounts file.");
}

void Accounts::addLocked(const std::string &userName, const std::string &stored,
                         const std::string &eMail) {
    AppendFile file(openForAppend(userName));
    appendRecord(file.release(), userName, stored, eMail);
}

void Accounts::add(const char *userName, const char *storedPassword, const char *eMail) {
    std::lock_guard<std::mutex> lock(mutex);
    ChangeLock change(path);
    addLocked(field(userName), field(storedPassword), field(eMail));
}

// Writes the new file beside the old one, flushes it to disk and renames it
// over the old one, so that a crash leaves one of the two whole.
void Accounts::replaceEntry(const std::string &userName, const std::string &text) {
    bool missing = false;
    FilePtr in = openForReading(path, &missing);
    if (!in && !missing) throw new Exception("Cannot open %s.", path.c_str());
    if (!in) return;  // no file: nothing to replace
    std::string newPath = path + ".new";
    int fd = open(newPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw new Exception("Cannot create %s.", path.c_str());
    std::string out;
    char line[kLine];
    while (fgets(line, sizeof line, in.get())) {
        if (line[0] != '#' && firstField(line) == userName) {
            out += text;
        } else {
            out += line;
        }
    }
    bool ok = !ferror(in.get());
    in.reset();
    size_t done = 0;
    while (ok && done < out.size()) {
        ssize_t n = write(fd, out.data() + done, out.size() - done);
        if (n <= 0)
            ok = false;
        else
            done += n;
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(newPath.c_str(), path.c_str()) != 0) {
        unlink(newPath.c_str());
        throw new Exception("Cannot create %s.", path.c_str());
    }
}

void Accounts::changePassword(const char *userName, const char *password) {
    std::lock_guard<std::mutex> lock(mutex);
    ChangeLock change(path);
    std::string user = field(userName);
    char pw[kLine], mail[kLine];
    getByIDLocked(user, pw, mail, sizeof pw);
    if (pw[0] == 0) return;
    replaceEntry(user, user + ":" + hashPassword(password) + ":" + mail + "\n");
}

void Accounts::remove(const char *userName) {
    std::lock_guard<std::mutex> lock(mutex);
    ChangeLock change(path);
    replaceEntry(field(userName), "");
}

bool Accounts::sendMail(const std::string &eMail, const std::string &text) {
    return ::sendMail(mailProgram.c_str(), "emberline Account", eMail.c_str(), text);
}

void Accounts::newAccount(const char *userNameText, const char *eMailText) {
    std::string userName = userNameText ? userNameText : "";
    std::string eMail = eMailText ? eMailText : "";
    checkNewAccount(userName, eMail);
    std::string password = generatePassword();

    std::string stored = hashPassword(password.c_str());
    // The record is written only once the mail is out: a crash while the
    // mail program runs must not leave an account whose password nobody
    // got and whose name is then taken for good. The name is checked, and
    // the file opened, before the mail, so that a refusal sends none; the
    // lock keeps the name free meanwhile.
    std::lock_guard<std::mutex> lock(mutex);
    ChangeLock change(path);
    std::string user = field(userName.c_str());
    AppendFile file(openForAppend(user));
    bool sent = false;
    try {
        sent = sendMail(eMail, "User: " + userName + ", Password: " + password + "\n");
    } catch (Exception *e) {
        std::unique_ptr<Exception> owned(e);
        logger().log(1, String::empty + "newAccount: " + e->message);
    }
    std::fill(password.begin(), password.end(), 0);
    if (!sent)
        throw new Exception(String::empty + "Sending an eMail to " + eMail.c_str() + " failed.");
    appendRecord(file.release(), user, stored, field(eMail.c_str()));
}

std::string Accounts::addWithPassword(const char *userNameText, const char *eMailText) {
    std::string userName = userNameText ? userNameText : "";
    std::string eMail = eMailText ? eMailText : "";
    checkNewAccount(userName, eMail);
    std::string password = generatePassword();
    std::lock_guard<std::mutex> lock(mutex);
    ChangeLock change(path);
    addLocked(field(userName.c_str()), hashPassword(password.c_str()), field(eMail.c_str()));
    return password;
}

std::string Accounts::resetPassword(const char *userName) {
    std::string password = generatePassword();
    std::lock_guard<std::mutex> lock(mutex);
    ChangeLock change(path);
    std::string user = field(userName);
    char pw[kLine], mail[kLine];
    getByIDLocked(user, pw, mail, sizeof pw);
    if (pw[0] == 0) throw new Exception("Unknown user.");
    replaceEntry(user, user + ":" + hashPassword(password.c_str()) + ":" + mail + "\n");
    return password;
}

void Accounts::removeExisting(const char *userName) {
    std::lock_guard<std::mutex> lock(mutex);
    ChangeLock change(path);
    std::string user = field(userName);
    char pw[kLine], mail[kLine];
    getByIDLocked(user, pw, mail, sizeof pw);
    if (pw[0] == 0) throw new Exception("Unknown user.");
    replaceEntry(user, "");
}

std::vector<std::pair<std::string, std::string>> Accounts::list() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::pair<std::string, std::string>> out;
    bool missing = false;
    FilePtr f = openForReading(path, &missing);
    if (!f) {
        if (missing) return out;
        throw new Exception("Cannot open %s.", path.c_str());
    }
    char line[kLine], user[kLine], pw[kLine], mail[kLine];
    while (fgets(line, sizeof line, f.get())) {
        if (line[0] == '#' || !parseRecord(line, user, pw, mail)) continue;
        out.emplace_back(user, mail);
    }
    if (ferror(f.get())) throw new Exception("Cannot open %s.", path.c_str());
    return out;
}
