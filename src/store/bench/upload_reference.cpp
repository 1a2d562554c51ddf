// A plain upload receiver to measure the daemon's uploads against: a thread
// per connection, a 1 MiB buffer, the data written to a file in the given
// directory. A client sends "SIZE NAME\n" and SIZE bytes and is answered
// "OK file stored" once they are on their way to the disk.
//
//   upload_reference DIR      (prints the port it listens on, then serves)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void serve(int fd, std::string dir) {
    std::vector<char> buffer(1 << 20);
    size_t have = 0;
    for (;;) {
        // The header, and whatever data came with it.
        char *nl = nullptr;
        while ((nl = (char *)memchr(buffer.data(), '\n', have)) == nullptr) {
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
        if (sscanf(buffer.data(), "%lld %255s", &size, name) != 2 || strchr(name, '/')) {
            close(fd);
            return;
        }
        std::string path = dir + "/" + name;
        int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        size_t used = (size_t)(nl + 1 - buffer.data());
        size_t extra = have - used;
        if (extra > (unsigned long long)size) extra = (size_t)size;
        if (out < 0 || write(out, nl + 1, extra) != (ssize_t)extra) {
            close(fd);
            return;
        }
        long long left = size - (long long)extra;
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
        have = 0;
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
