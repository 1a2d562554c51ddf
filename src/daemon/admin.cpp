// The daemon's options and the administrator's commands: --check-config
// reads the configuration and runs the checks a start runs, the account
// commands change the accounts file as the running daemon does.
#include "daemon/admin.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/exception.h"
#include "base/version.h"
#include "config/config.h"
#include "config/hint_text.h"
#include "server/accounts.h"

namespace {

const char *const kProgram = "BSTserver";

// One row drives both the parser and the help text: parseDaemonOptions matches name and takes
// operandCount words, printDaemonUsage prints name, operands and help. A new action needs a row
// here and a case in the code that runs it.
struct OptionRow {
    const char *name;
    // Starts with a space when not empty, because it is appended directly to the name in the help
    // and to "needs" in the error: "--add-account needs NAME EMAIL".
    const char *operands;
    // Must agree with the words in operands: the parser goes by this number alone, and
    // accountCommand indexes the operands on the strength of it.
    int operandCount;
    DaemonOptions::Action action;
    const char *help;
};

// The actions; --fg and --stdout are flags of the service itself.
const OptionRow kActions[] = {
    {"--check-config", "", 0, DaemonOptions::Action::CheckConfig,
     "check the configuration and the machine as a start does, print every error "
     "with its hint; exit 1 on an error, 0 otherwise"},
    {"--add-account", " NAME EMAIL", 2, DaemonOptions::Action::AddAccount,
     "make an account and print its generated password (no mail is sent)"},
    {"--remove-account", " NAME", 1, DaemonOptions::Action::RemoveAccount, "remove an account"},
    {"--list-accounts", "", 0, DaemonOptions::Action::ListAccounts,
     "list the accounts: name and e-mail address"},
    {"--reset-password", " NAME", 1, DaemonOptions::Action::ResetPassword,
     "give an account a new generated password and print it"},
    {"--help", "", 0, DaemonOptions::Action::Help, "print this help"},
    {"--version", "", 0, DaemonOptions::Action::Version, "print the version"},
};

// The temporary String lives until the returned std::string has copied its characters, so the
// result does not depend on s afterwards.
std::string text(const String &s) {
    return String(s).c_str();
}

// Indents every line of a hint below the error it belongs to.
std::string indented(const std::string &lines) {
    // The indent goes in front of the first line and after each newline, so "a\nb" becomes "
    // a\n    b". Empty input still yields four spaces, which is why checkConfig tests the hint
    // before calling this.
    std::string out = "    ";
    for (char c : lines) {
        out += c;
        if (c == '\n') out += "    ";
    }
    return out;
}

int checkConfig(Config &config) {
    // The same reload as at start-up, with the same account: run as root,
    // the check drops to the configured user first, as the daemon does.
    if (geteuid() == 0 && !dropPrivileges(config)) return 1;
    // dropPrivileges has taken its uid and gid from the settings held before this call, so the
    // account must already be known to config by then.
    config.reload();
    const std::vector<std::string> &lines = config.refusedLines();
    for (const std::string &line : lines) fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
    // The exit status hangs on the pending error alone; the refused lines are only printed.
    std::shared_ptr<Exception> error = config.pendingError();
    if (error != nullptr) {
        std::string message = text(error->message);
        // The first refused line is the pending error: it is printed once.
        if (lines.empty() || message != lines.front()) {
            fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
        }
        std::string hint = hintText(text(error->hint));
        if (!hint.empty()) fprintf(stderr, "%s\n", indented(hint).c_str());
        if (!lines.empty()) {
            fprintf(stderr, "%s: the checks of the machine run once every line is right\n",
                    kProgram);
        }
        return 1;
    }
    const ConfigSnapshot &settings = config.settings();
    printf("%s: %s is fine: %d writer%s, %d reader%s\n", kProgram, config.configFile(),
           settings.writers.count, settings.writers.count == 1 ? "" : "s", settings.readers.count,
           settings.readers.count == 1 ? "" : "s");
    return 0;
}

// Runs the four account actions and returns the exit status, 1 when privileges cannot be dropped
// or the accounts code throws. It relies on parseDaemonOptions having stored as many operands as
// the action's row asks for; op[0] and op[1] are not checked here.
int accountCommand(const DaemonOptions &options, Config &config) {
    // Files the command writes belong to the daemon's account, so that the
    // daemon reads and rewrites them afterwards.
    if (geteuid() == 0 && !dropPrivileges(config)) return 1;
    Accounts accounts(config.accountsFile());
    const std::vector<std::string> &op = options.operands;
    try {
        switch (options.action) {
            case DaemonOptions::Action::AddAccount: {
                std::string password = accounts.addWithPassword(op[0].c_str(), op[1].c_str());
                printf("%s: account %s made, password: %s\n", kProgram, op[0].c_str(),
                       password.c_str());
                break;
            }
            case DaemonOptions::Action::ResetPassword: {
                std::string password = accounts.resetPassword(op[0].c_str());
                printf("%s: account %s, new password: %s\n", kProgram, op[0].c_str(),
                       password.c_str());
                break;
            }
            case DaemonOptions::Action::RemoveAccount:
                accounts.removeExisting(op[0].c_str());
                printf("%s: account %s removed\n", kProgram, op[0].c_str());
                break;
            // Only ListAccounts arrives here, since runAdminAction handles the other actions
            // itself. An account action added without a case of its own would print the list
            // instead.
            default:
                for (auto &[name, eMail] : accounts.list()) {
                    printf("%s\t%s\n", name.c_str(), eMail.c_str());
                }
                break;
        }
    } catch (Exception *e) {
        // The exception is thrown as a pointer, so the catcher owns it; this deletes it once the
        // message has been printed.
        std::unique_ptr<Exception> owned(e);
        fprintf(stderr, "%s: %s: %s\n", kProgram, config.accountsFile(), text(e->message).c_str());
        return 1;
    }
    return 0;
}

}  // namespace

// Goes through the words from left to right and stops at the first error, which it reports as the
// Usage action with error set. The flags may stand before or after an action and combine with it.
// With no action given, the result stays Serve.
DaemonOptions parseDaemonOptions(int argc, char **argv) {
    DaemonOptions options;
    bool actionGiven = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--fg") {
            options.foreground = true;
            continue;
        }
        if (arg == "--stdout") {
            options.toStdout = true;
            continue;
        }
        const OptionRow *row = nullptr;
        for (const OptionRow &r : kActions) {
            if (arg == r.name) row = &r;
        }
        if (row == nullptr) {
            options.action = DaemonOptions::Action::Usage;
            options.error = "unknown option '" + arg + "'";
            return options;
        }
        // Also refuses the same action given twice, as only one set of operands can be kept.
        if (actionGiven) {
            options.action = DaemonOptions::Action::Usage;
            options.error = "one action at a time: '" + arg + "' after another";
            return options;
        }
        // argc - i - 1 is the number of words left after this one. For "--add-account bob", argc
        // is 3 and i is 1, so 1 is left where 2 are needed and the line is refused.
        if (argc - i - 1 < row->operandCount) {
            options.action = DaemonOptions::Action::Usage;
            options.error = arg + " needs" + row->operands;
            return options;
        }
        actionGiven = true;
        options.action = row->action;
        // Advancing i here keeps the outer loop from reading operands as options; a word such as
        // "--fg" in an operand's place is taken as the operand.
        for (int k = 0; k < row->operandCount; k++) options.operands.push_back(argv[++i]);
    }
    return options;
}

void printDaemonUsage(FILE *out, const char *argv0) {
    fprintf(out, "%s %s\n", kProgram, kVersion);
    fprintf(out, "A network burning station for CD and DVD writers.\n");
    fprintf(out, "Usage: %s [--fg] [--stdout]\n", argv0);
    fprintf(out, "       %s ACTION\n\n", argv0);
    fprintf(out, "  --fg                      do not go to the background\n");
    fprintf(out, "  --stdout                  write the log to standard output\n");
    for (const OptionRow &r : kActions) {
        std::string left = std::string(r.name) + r.operands;
        // The column is 26 wide to line up with the two flag lines above. The longest entry,
        // "--add-account NAME EMAIL", has 24 characters; one over 26 would push its help text to
        // the right, not be cut.
        fprintf(out, "  %-26s%s\n", left.c_str(), r.help);
    }
    fprintf(out,
            "\nThe configuration is $BSTserverConfig, else /etc/BSTserver/config. Run as root,\n"
            "the actions act as the configured user, as the service does.\n");
}

// A wrong command line gives 2, which sets it apart from the 1 of a check or account command that
// failed.
int runAdminAction(const DaemonOptions &options, Config &config, const char *argv0) {
    switch (options.action) {
        case DaemonOptions::Action::Help:
            printDaemonUsage(stdout, argv0);
            return 0;
        case DaemonOptions::Action::Version:
            printf("%s %s\n", kProgram, kVersion);
            return 0;
        case DaemonOptions::Action::Usage:
            fprintf(stderr, "%s: %s\n", kProgram, options.error.c_str());
            printDaemonUsage(stderr, argv0);
            return 2;
        case DaemonOptions::Action::CheckConfig:
            return checkConfig(config);
        case DaemonOptions::Action::Serve:
            return 0;
        default:
            return accountCommand(options, config);
    }
}

bool dropPrivileges(const Config &config) {
    // Without root there is nothing to drop, so the process keeps the user it was started as and
    // the configured account is not compared with it.
    if (geteuid() != 0) return true;
    const ConfigSnapshot &account = config.settings();
    gid_t groups[1] = {(gid_t)account.gid};
    // The order matters: groups first, then the group, the user last. Once setuid has given up
    // root, the process may no longer change its groups.
    if (setgroups(1, groups) != 0) {
        fprintf(stderr, "%s: cannot drop supplementary groups: %s\n", kProgram, strerror(errno));
        return false;
    }
    if (setgid(account.gid) != 0) {
        fprintf(stderr, "%s: cannot change group to %d: %s\n", kProgram, (int)account.gid,
                strerror(errno));
        return false;
    }
    if (setuid(account.uid) != 0) {
        fprintf(stderr, "%s: cannot change user to %d: %s\n", kProgram, (int)account.uid,
                strerror(errno));
        return false;
    }
    // Tries to become root again, which must fail after a complete drop. The test is skipped when
    // the configured user is root itself, as setuid(0) would then rightly succeed.
    if (account.uid != 0 && (setuid(0) == 0 || geteuid() == 0)) {
        fprintf(stderr, "%s: privileges could not be dropped\n", kProgram);
        return false;
    }
    return true;
}
