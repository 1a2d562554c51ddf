// The daemon's command line, and the administrator's commands that run
// instead of the service: the configuration check and the local accounts.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

class Config;

struct DaemonOptions {
    enum class Action {
        Serve,
        Help,
        Version,
        CheckConfig,
        AddAccount,
        RemoveAccount,
        ListAccounts,
        ResetPassword,
        Usage,  // a wrong command line: error says why
    };
    Action action = Action::Serve;
    bool foreground = false;
    bool toStdout = false;
    // The operands of an account command (name, and address for add).
    std::vector<std::string> operands;
    std::string error;
};

DaemonOptions parseDaemonOptions(int argc, char **argv);
// Every option with a line of what it does.
void printDaemonUsage(FILE *out, const char *argv0);

// Runs an action other than Serve and returns the process's exit status.
int runAdminAction(const DaemonOptions &options, Config &config, const char *argv0);

// Started as root the process takes the configured user and group (and no
// other group) for good; each step is checked. False, with a message on
// standard error, when any step fails: the caller must then stop.
bool dropPrivileges(const Config &config);
