// A plain upload receiver to measure the daemon's uploads against: a thread
// per connection, a 1 MiB buffer, the data written to a file in the given
// directory with open/write/close and nothing else (no fsync, as the daemon).
// A client sends "SIZE NAME\n" and SIZE bytes and is answered
// "OK file stored" once they are on their way to the disk; requests may
// follow each other without waiting for the answers. A NAME with '/' in it
// gets its parent directory made the first time it is missing.
//
//   upload_reference DIR      (prints the port it listens on, then serves)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int openFor(const std::string &dir, const char *name) {
    std::string path = dir + "/" + name;
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const char *slash = strrchr(name, '/');
    if (out < 0 && errno == ENOENT && slash != nullptr) {
        mkdir((dir + "/" + std::string(name, slash)).c_str(), 0700);
        out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    return out;
}

void serve(int fd, std::string dir) {
    std::vector<char> buffer(1 << 20);
    // buffer[start, have) holds what was received and not yet used.
    size_t start = 0, have = 0;
    for (;;) {
        // The header, and whatever data came with it.
        char *nl = nullptr;
        while ((nl = (char *)memchr(buffer.data() + start, '\n', have - start)) == nullptr) {
            if (start > 0) {
                memmove(buffer.data(), buffer.data() + start, have - start);
                have -= start;
                start = 0;
            }
            if (have == buffer.size()) {
                close(fd);
                return;
            }
            ssize_t n = recv(fd, buffer.data() + have, buffer.size() - have, 0);
            if (n <= 0) {
                close(fd);
                return;
            }
            have += (size_t)n;
        }
        *nl = 0;
        long long size = 0;
        char name[256] = "";
        if (sscanf(buffer.data() + start, "%lld %255s", &size, name) != 2 || strstr(name, "..")) {
            close(fd);
            return;
        }
        int out = openFor(dir, name);
        start = (size_t)(nl + 1 - buffer.data());
        size_t extra = have - start;
        if (extra > (unsigned long long)size) extra = (size_t)size;
        if (out < 0 || write(out, buffer.data() + start, extra) != (ssize_t)extra) {
            close(fd);
            return;
        }
        start += extra;
        long long left = size - (long long)extra;
        if (left > 0) start = have = 0;
        while (left > 0) {
            size_t want = left < (long long)buffer.size() ? (size_t)left : buffer.size();
            ssize_t n = recv(fd, buffer.data(), want, 0);
            if (n <= 0 || write(out, buffer.data(), (size_t)n) != n) {
                close(out);
                close(fd);
                return;
            }
            left -= n;
        }
        close(out);
        const char ok[] = "OK file stored\n";
        if (send(fd, ok, sizeof ok - 1, MSG_NOSIGNAL) != (ssize_t)sizeof ok - 1) break;
    }
    close(fd);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: upload_reference DIR\n");
        return 2;
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(listener, 128) != 0 ||
        getsockname(listener, (struct sockaddr *)&addr, &len) != 0) {
        perror("upload_reference");
        return 1;
    }
    printf("%d\n", ntohs(addr.sin_port));
    fflush(stdout);
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread(serve, fd, std::string(argv[1])).detach();
    }
}
