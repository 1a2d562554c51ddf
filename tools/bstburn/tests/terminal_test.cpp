// bstburn where a person types: bash completion of its commands, options
// and their values (held to bstburn's own --help), and Ctrl-C at the
// password prompt on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/tests/temp_dir.h"
#include "base/tests/wait.h"

// Runs the built client as a child process and judges it by its output, its exit status and the
// terminal's settings. For completion, each query starts a fresh bash that calls the completion
// function on a given command line, and the answer is held first to a fixed table and then to sets
// parsed from the client's --help, so that an option the client lists and completion lacks fails.
// For the password prompt, the client gets a pseudo-terminal; the test waits for the prompt, types
// Ctrl-C, reaps the client and only then looks at echo again.
extern char **environ;

namespace {

using Words = std::vector<std::string>;

std::string program() {
    return std::string(BST_BINARY_DIR) + "/bin/bstburn";
}

// Runs argv with standard output into a pipe; what it wrote, at most
// seconds waited for.
std::string capture(const Words &args, int seconds = 60) {
    int out[2];
    // Both ends close on exec, so the child does not hold the pipe's original descriptors; the
    // dup2 below gives it standard output, and a descriptor made by dup2 has the flag cleared.
    if (pipe2(out, O_CLOEXEC) != 0) return "<pipe>";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // posix_spawnp wants writable char pointers. The copy owns the strings behind argv and must
    // outlive the call.
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (std::string &s : copy) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent itself held a write end, read would not report the end of the output, and
    // the loop below would sit in poll until its limit.
    close(out[1]);
    std::string text;
    if (r == 0) {
        char buf[4096];
        struct pollfd p = {out[0], POLLIN, 0};
        ssize_t n;
        // Each poll waits up to seconds for more output. The end of the pipe, a timeout or an
        // error ends the loop, and the text gathered until then is kept.
        while (poll(&p, 1, seconds * 1000) > 0 && (n = read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, (size_t)n);
        // Reaps the child. Its status is dropped, so callers see a failed command only through its
        // text.
        testutil::waitForExit(pid, seconds);
    }
    close(out[0]);
    return text;
}

// A set, so neither the order of the offers nor a repeated one matters. Blank lines are dropped
// because printf with an empty COMPREPLY still prints one newline, which has to read as no offers.
std::set<std::string> splitLines(const std::string &text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty()) out.insert(l);
    }
    return out;
}

// bash as a user's shell has it: the completion file sourced (after
// bash-completion's own helpers, when asked and installed), then the
// function called as readline calls it for words, the last being the
// word under the cursor.
class Completion : public ::testing::TestWithParam<bool> {
  protected:
    // A skip in SetUp keeps the test body from running. The helpers are needed only by the
    // instance whose parameter is true.
    void SetUp() override {
        if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is needed";
        if (GetParam() && access(kHelpers, R_OK) != 0)
            GTEST_SKIP() << kHelpers << " (the bash-completion package) is needed";
    }
    // Builds the variables readline would set and prints the function's COMPREPLY one entry per
    // line. For {"bstburn", "b"} the script has COMP_WORDS=( 'bstburn' 'b'), COMP_CWORD=1,
    // COMP_LINE='bstburn b' and COMP_POINT=9, the cursor at the end of the line.
    std::set<std::string> complete(const Words &words) {
        std::string line, array;
        for (const std::string &w : words) {
            line += (line.empty() ? "" : " ") + w;
            // Quoting keeps an empty last word as an array element of its own, which stands for a
            // cursor after a space. A word must not contain a single quote, as that would end the
            // quoting.
            array += " '" + w + "'";
        }
        std::string script = std::string(GetParam() ? ". " + std::string(kHelpers) + "; " : "") +
                             ". " BST_SOURCE_DIR "/tools/bstburn/bstburn.bash-completion; " +
                             "COMP_WORDS=(" + array +
                             "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; COMP_LINE='" +
                             line + "'; COMP_POINT=" + std::to_string(line.size()) +
                             "; _bstburn; printf '%s\\n' \"${COMPREPLY[@]}\"";
        // --norc and --noprofile keep the startup files of whoever runs the test from changing the
        // result.
        return splitLines(capture({"/bin/bash", "--norc", "--noprofile", "-c", script}));
    }
    static constexpr const char *kHelpers = "/usr/share/bash-completion/bash_completion";
};

TEST_P(Completion, OffersCommandsOptionsAndValuesForWhatIsTyped) {
    // The process id keeps the two instances of this test apart when they run in separate
    // processes at once.
    std::string dir = testutil::tempRoot() + "/bstburn-completion." + std::to_string(getpid());
    // The directory and the file below share the prefix "song", so completing a path has to offer
    // both kinds.
    std::filesystem::create_directories(dir + "/songs");
    std::ofstream(dir + "/song.wav") << "x";
    struct Case {
        Words words;
        std::set<std::string> offered;
    } cases[] = {
        {{"bstburn", "b"}, {"burn", "blank"}},
        {{"bstburn", "--server", "host:1", "st"}, {"status"}},
        {{"bstburn", "--js"}, {"--json"}},
        {{"bstburn", "burn", "--vo"}, {"--volume-id"}},
        {{"bstburn", "--quiet", "burn", "--no-"},
         {"--no-joliet", "--no-rock-ridge", "--no-follow"}},
        {{"bstburn", "burn", "--medium", "d"}, {"dvd+rw", "dvd+r"}},
        {{"bstburn", "blank", "--medium", "d"}, {"dvd+rw"}},
        {{"bstburn", "burn", "--medium", "b"}, {"bd-r", "bd-re"}},
        {{"bstburn", "blank", "--medium", "b"}, {"bd-re"}},
        {{"bstburn", "blank", "f"}, {"fast"}},
        {{"bstburn", "account", "p"}, {"password"}},
        {{"bstburn", "account", "password", "--new"}, {"--new-password-file"}},
        {{"bstburn", "audio", dir + "/so"}, {dir + "/song.wav", dir + "/songs"}},
        {{"bstburn", "--password-file", dir + "/song"}, {dir + "/song.wav", dir + "/songs"}},
        // A value is the user's own: neither a command nor an option.
        {{"bstburn", "--server", ""}, {}},
        {{"bstburn", "burm", "--"}, {}},
    };
    for (const Case &c : cases) {
        std::string typed;
        for (const std::string &w : c.words) typed += w + " ";
        EXPECT_EQ(complete(c.words), c.offered) << typed;
    }
    testutil::removeTree(dir);
}

// One command's --help: its options, the values of those that take a set
// of them, and its sub-commands.
struct Help {
    std::set<std::string> options;
    std::map<std::string, std::set<std::string>> values;
    std::set<std::string> positionalValues;
    std::vector<std::string> commands;
};

// Parses the help by its layout: unindented lines open a section, entries are indented by one to
// four spaces, and deeper lines are skipped. An empty command reads the top-level help.
Help readHelp(const Words &command) {
    Words args = {program()};
    args.insert(args.end(), command.begin(), command.end());
    args.push_back("--help");
    std::istringstream in(capture(args));
    Help h;
    std::string section;
    for (std::string line; std::getline(in, line);) {
        // The heading is kept whole, colon included, since the comparisons below are exact.
        if (!line.empty() && line[0] != ' ') {
            section = line;
            continue;
        }
        size_t start = line.find_first_not_of(' ');
        // A description continued on a line of its own.
        if (start == std::string::npos || start > 4) continue;
        // The entry's first word. With no space after it, find gives npos and substr takes the
        // rest of the line.
        std::string head = line.substr(start, line.find(' ', start) - start);
        std::set<std::string> choices;
        // A set of values is written as ":{a,b}". The list starts two characters past the colon
        // and ends before the brace, so this gives "a,b" and then the choices a and b.
        size_t open = line.find(":{");
        if (open != std::string::npos) {
            std::string list = line.substr(open + 2, line.find('}', open) - open - 2);
            std::istringstream items(list);
            for (std::string v; std::getline(items, v, ',');) choices.insert(v);
        }
        if (section == "Subcommands:") h.commands.push_back(head);
        if (section == "Positionals:" && !choices.empty()) h.positionalValues = choices;
        if (section != "Options:") continue;
        // "-q,--quiet", "--joliet,--no-joliet{false}"
        head = head.substr(0, head.find('{'));
        std::istringstream names(head);
        for (std::string n; std::getline(names, n, ',');) {
            h.options.insert(n);
            // Every spelling of an option gets the same values, so the short and the long form are
            // both checked.
            if (!choices.empty()) h.values[n] = choices;
        }
    }
    return h;
}

TEST_P(Completion, KnowsEveryCommandOptionAndValueThatHelpLists) {
    Help top = readHelp({});
    // With no commands parsed, the loops below would have nothing to check.
    ASSERT_FALSE(top.commands.empty()) << "no commands in bstburn --help";
    std::set<std::string> commands(top.commands.begin(), top.commands.end());
    // Commands must match exactly, while for options completion may offer more than the help
    // lists.
    EXPECT_EQ(complete({"bstburn", ""}), commands);
    std::set<std::string> globals = complete({"bstburn", "-"});
    // std::includes needs both ranges sorted, which iterating over a std::set guarantees.
    EXPECT_TRUE(
        std::includes(globals.begin(), globals.end(), top.options.begin(), top.options.end()))
        << "the options of bstburn --help are offered";
    std::vector<Words> all;
    for (const std::string &c : top.commands) {
        Help h = readHelp({c});
        // A command with sub-commands is checked for those alone; its options are checked under
        // each "command sub-command" pair.
        if (h.commands.empty()) all.push_back({c});
        if (!h.commands.empty()) {
            EXPECT_EQ(complete({"bstburn", c, ""}),
                      std::set<std::string>(h.commands.begin(), h.commands.end()))
                << c;
        }
        for (const std::string &s : h.commands) all.push_back({c, s});
    }
    for (const Words &command : all) {
        Help h = readHelp(command);
        std::string name = command[0] + (command.size() > 1 ? " " + command[1] : "");
        Words typed = {"bstburn"};
        typed.insert(typed.end(), command.begin(), command.end());
        Words dash = typed;
        dash.push_back("-");
        std::set<std::string> offered = complete(dash);
        for (const std::string &o : h.options)
            EXPECT_TRUE(offered.count(o)) << "bstburn " << name << " " << o << " is not offered";
        // Global options have to be offered after a command too, not only before it.
        for (const std::string &o : globals)
            EXPECT_TRUE(offered.count(o)) << "bstburn " << name << " " << o << " is not offered";
        for (auto &[option, values] : h.values) {
            Words value = typed;
            // The empty word puts the cursor after the option and a space, where its whole set of
            // values is due and nothing else.
            value.insert(value.end(), {option, ""});
            EXPECT_EQ(complete(value), values) << "bstburn " << name << " " << option;
        }
        if (!h.positionalValues.empty()) {
            Words value = typed;
            value.push_back("");
            EXPECT_EQ(complete(value), h.positionalValues) << "bstburn " << name;
        }
    }
}

// Runs each test twice, with and without the helpers sourced first, as users may have either.
INSTANTIATE_TEST_SUITE_P(Bash, Completion, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? std::string("WithBashCompletionHelpers")
                                            : std::string("Alone");
                         });

// bstburn on a pseudo-terminal the test holds both ends of, so that the
// terminal's settings can be read while the client runs and after it left.
class Prompt : public ::testing::Test {
  protected:
    // Runs after a failed assertion too. A pid of -1 means no child is left to kill, and a
    // descriptor of -1 that it is already closed.
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            testutil::waitForExit(pid, 30);
        }
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    void start(const Words &args) {
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        // The child gets the terminal as descriptors 0 to 2 only; both originals close when it
        // executes the client.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        // Built before the fork, so that the child has nothing but system calls left to make.
        std::vector<std::string> all = {program()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &s : all) argv.push_back(s.data());
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            // Its own session with the terminal as its controlling one, as
            // a shell starts a command: Ctrl-C there signals it.
            setsid();
            // Only a session leader without a controlling terminal can take one, so setsid has to
            // come first.
            ioctl(slave, TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; fd++) dup2(slave, fd);
            execv(argv[0], argv.data());
            // _exit skips the exit handlers and stream buffers copied from the test process. 127
            // cannot be mistaken for the 130 the test expects.
            _exit(127);
        }
        ASSERT_GT(pid, 0);
    }
    // Reads the terminal until text has appeared, at most seconds.
    bool waitFor(const std::string &text, int seconds = 60) {
        // One deadline for the whole wait: each poll gets what is left of it, so output that
        // trickles in does not extend it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        char buf[1024];
        // Searches all output so far, so a text split over two reads is still found.
        while (shown.find(text) == std::string::npos) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
            struct pollfd p = {master, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return false;
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) return false;
            shown.append(buf, (size_t)n);
        }
        return true;
    }
    // A failed tcgetattr counts as not echoing.
    bool echoing() {
        struct termios t;
        return tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }
    int master = -1, slave = -1;
    pid_t pid = -1;
    std::string shown;
};

TEST_F(Prompt, CtrlCAtThePasswordPromptExits130WithEchoBackOn) {
    std::string dir = testutil::tempRoot() + "/bstburn-prompt." + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/file.txt") << "data\n";
    // Asked before any station is reached: the address is never used.
    struct Case {
        Words args;
        std::string prompt;
    } cases[] = {
        {{"--server", "localhost:1", "--user", "alice", "burn", dir}, "password of alice"},
        {{"--server", "localhost:1", "--user", "alice", "account", "password"}, "new password: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prompt);
        // Output left from the case before could satisfy waitFor at once.
        shown.clear();
        start(c.args);
        ASSERT_TRUE(waitFor(c.prompt)) << "the prompt; shown: " << shown;
        EXPECT_FALSE(echoing()) << "the password would show as it is typed";
        // Byte 3 is what the Ctrl-C key sends. Written to the master it arrives as typed input, so
        // the terminal has to raise the signal, as it would for a person.
        ASSERT_EQ(write(master, "\x03", 1), 1);
        int status = testutil::waitForExit(pid, 60);
        // Forgotten once reaped, so that TearDown does not kill a process that has since been
        // given the same id.
        pid = -1;
        // 130 is 128 plus SIGINT's number, 2, the shell's convention for a command ended by
        // Ctrl-C.
        EXPECT_EQ(status, 130) << shown;
        EXPECT_TRUE(echoing()) << "the terminal was left without echo";
        close(master);
        close(slave);
        // start opens a new pair for each case; resetting these keeps TearDown from closing the
        // old numbers again.
        master = slave = -1;
    }
    testutil::removeTree(dir);
}

}  // namespace
