// A minimal greeting server to measure the daemon's connections against: a
// thread per connection reads one line, sends the greeting file's bytes in
// one write, reads the next line, answers it with the last line of the
// file, and closes.
//
//   greet_reference GREETING_FILE      (prints its port, then serves)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

bool readLine(int fd) {
    char c;
    for (;;) {
        ssize_t n = recv(fd, &c, 1, 0);
        if (n <= 0) return false;
        if (c == '\n') return true;
    }
}

void serve(int fd, const std::string *greeting, const std::string *farewell) {
    if (readLine(fd) && send(fd, greeting->data(), greeting->size(), MSG_NOSIGNAL) > 0 &&
        readLine(fd))
        send(fd, farewell->data(), farewell->size(), MSG_NOSIGNAL);
    close(fd);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: greet_reference GREETING_FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The file holds the greeting and, on its last line, the reply to quit.
    std::string all = text.str();
    size_t last = all.rfind('\n', all.size() >= 2 ? all.size() - 2 : 0);
    static std::string greeting = all.substr(0, last + 1), farewell = all.substr(last + 1);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        listen(listener, SOMAXCONN) != 0 ||
        getsockname(listener, (struct sockaddr *)&addr, &len) != 0) {
        perror("greet_reference");
        return 1;
    }
    printf("%d\n", ntohs(addr.sin_port));
    fflush(stdout);
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread(serve, fd, &greeting, &farewell).detach();
    }
}
