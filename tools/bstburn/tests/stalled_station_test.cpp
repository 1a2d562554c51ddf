// bstburn against a station of the test's own that stops taking data in
// the middle of a file: Ctrl-C still ends the client at once, and it
// leaves by closing the connection, which ends the station's session.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/temp_dir.h"
#include "base/tests/wait.h"

extern char **environ;

namespace {

// Reads one line (without LF) from a blocking socket; "" at its end.
std::string readLine(int fd) {
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

void sendText(int fd, const std::string &text) {
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// The state letter the system shows for a process ('S' while it sleeps in
// a call), 0 when there is none.
char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : 0;
}

TEST(StalledStation, CtrlCInTheMiddleOfAFileClosesTheConnection) {
    std::string dir = testutil::makeTempDir("bstburn-stall-");
    std::string file = dir + "/big.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 64; i++) out << block;
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (struct sockaddr *)&addr, sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, (struct sockaddr *)&addr, &len);
    ASSERT_EQ(listen(listener, 1), 0);

    // The station: greets, answers every command, and after the first
    // megabyte of a file's data takes nothing more until it is told to
    // look for the end of the connection.
    std::atomic<bool> stalled{false}, lookForEnd{false}, sawEnd{false};
    std::vector<std::string> commands;
    std::thread station([&] {
        // A client that never connects must not keep the test waiting.
        struct pollfd waiting = {listener, POLLIN, 0};
        if (poll(&waiting, 1, 60000) != 1) return;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        readLine(fd);  // the method line
        sendText(fd, "INFO test station\nOK connected\n");
        while (true) {
            std::string line = readLine(fd);
            if (line.empty()) break;
            commands.push_back(line);
            if (line.rfind("putFileContinue ", 0) == 0) {
                std::vector<char> buf(1 << 20);
                size_t got = 0;
                while (got < buf.size()) {
                    ssize_t n = recv(fd, buf.data() + got, buf.size() - got, 0);
                    if (n <= 0) break;
                    got += (size_t)n;
                }
                stalled = true;
                while (!lookForEnd) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // Whatever is still in flight, then the end of the stream.
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (std::chrono::steady_clock::now() < until) {
                    struct pollfd p = {fd, POLLIN, 0};
                    if (poll(&p, 1, 1000) <= 0) continue;
                    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                    // A close with replies still unread reaches the peer as
                    // a reset, which ends the station's reading the same way.
                    if (n <= 0) {
                        sawEnd = n == 0 || errno == ECONNRESET;
                        break;
                    }
                }
                break;
            }
            sendText(fd, "OK \n");
        }
        close(fd);
    });

    std::string program = std::string(BST_BINARY_DIR) + "/bin/bstburn";
    std::string server = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    std::string err = dir + "/err";
    std::vector<std::string> args = {program, "--server", server, "--quiet", "burn", file};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    EXPECT_TRUE(testutil::waitUntil([&] { return stalled.load(); }, 60))
        << "the client sent no file data in 60 s";
    // The client is to be stuck in a send: it sleeps once the buffers are full.
    EXPECT_TRUE(testutil::waitUntil([&] { return processState(pid) == 'S'; }, 30))
        << "the client was not waiting in 30 s";
    kill(pid, SIGINT);
    int status = -1;
    testutil::waitUntil(
        [&] {
            int raw;
            if (waitpid(pid, &raw, WNOHANG) == pid)
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status >= 0;
        },
        30);
    if (status < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    lookForEnd = true;
    station.join();
    close(listener);
    EXPECT_EQ(status, 130) << "Ctrl-C did not end in 30 s a client whose station takes no data";
    EXPECT_TRUE(sawEnd) << "the connection was not closed";
    std::ifstream errText(err);
    std::string message((std::istreambuf_iterator<char>(errText)),
                        std::istreambuf_iterator<char>());
    EXPECT_NE(message.find("upload interrupted"), std::string::npos) << message;
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands[0], "setProtocol 4");
    EXPECT_EQ(commands.back(), "putFileContinue 67108864");
    testutil::removeTree(dir);
}

}  // namespace
