// A minimal greeting server to measure the daemon's connections against: a
// thread per connection (on a stack of the daemon's size) reads one line
// through a buffer of the daemon's input buffer size, sends the greeting
// file's bytes in one write, reads the next line, answers it with the last
// line of the file, and closes.
//
//   greet_reference GREETING_FILE      (prints its port, then serves)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/thread.h"

namespace {

// A line from a buffer of the daemon's input buffer size, kept between
// lines as the daemon keeps its own.
struct Lines {
    int fd = -1;
    char buffer[4096];
    size_t have = 0;
    bool next() {
        for (;;) {
            if (char *nl = (char *)memchr(buffer, '\n', have)) {
                size_t used = (size_t)(nl + 1 - buffer);
                memmove(buffer, nl + 1, have - used);
                have -= used;
                return true;
            }
            if (have == sizeof buffer) have = 0;
            ssize_t n = recv(fd, buffer + have, sizeof buffer - have, 0);
            if (n <= 0) return false;
            have += (size_t)n;
        }
    }
};

const std::string *greeting, *farewell;

void *serve(void *descriptor) {
    int fd = (int)(intptr_t)descriptor;
    Lines in;
    in.fd = fd;
    if (in.next() && send(fd, greeting->data(), greeting->size(), MSG_NOSIGNAL) > 0 && in.next())
        send(fd, farewell->data(), farewell->size(), MSG_NOSIGNAL);
    close(fd);
    return nullptr;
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
    static std::string greets = all.substr(0, last + 1), bye = all.substr(last + 1);
    greeting = &greets;
    farewell = &bye;
    // Threads as the daemon's: detached, on stacks of the daemon's size.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, Thread::kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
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
        pthread_t thread;
        if (pthread_create(&thread, &attr, serve, (void *)(intptr_t)fd) != 0) close(fd);
    }
}
