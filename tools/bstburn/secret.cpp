// Reads a password from the terminal with echo off, or from a file.
#include "secret.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "station.h"

namespace bstburn {

std::string askPassword(const std::string &prompt) {
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw std::runtime_error("no terminal to ask for the password (use --password-file)");
    struct termios saved, quiet;
    bool restore = tcgetattr(fd, &saved) == 0;
    if (restore) {
        quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        quiet.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    ssize_t ignored = write(fd, prompt.data(), prompt.size());
    (void)ignored;
    std::string password;
    char c;
    ssize_t n = 0;
    bool interrupted = false;
    while (true) {
        // Ctrl-C: the handler only noted it, so the terminal is put back
        // here before the client leaves.
        if (!waitReadable(fd)) {
            interrupted = true;
            break;
        }
        n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || c == '\n' || c == '\r') break;
        password += c;
    }
    int readError = n < 0 && !interrupted ? errno : 0;
    if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
    // The shell's prompt then starts on a line of its own.
    if (interrupted) ignored = write(fd, "\n", 1);
    close(fd);
    if (interrupted) throw Interrupted();
    if (readError != 0) throw std::runtime_error(std::string("password: ") + strerror(readError));
    return password;
}

std::string readPasswordFile(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path + ": " + strerror(errno));
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace bstburn
