// Reads a password from the terminal with echo off, or from a file.
#include "secret.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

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
    ssize_t n;
    while ((n = read(fd, &c, 1)) == 1 && c != '\n' && c != '\r') password += c;
    int readError = n < 0 ? errno : 0;
    if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
    close(fd);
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
