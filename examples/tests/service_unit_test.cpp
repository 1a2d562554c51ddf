// The example service unit brings the daemon back after the ways it ends by
// itself, as measured on the real daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <sstream>
#include <string>

#include "base/tests/test_util.h"
#include "daemon/tests/harness.h"

namespace {

// The unit's Restart= value ("no" when it has none).
std::string restartPolicy() {
    std::istringstream unit(
        testutil::readFile(std::string(BST_SOURCE_DIR) + "/examples/BSTserver.service"));
    std::string line, policy = "no";
    while (std::getline(unit, line)) {
        if (line.rfind("Restart=", 0) == 0) policy = line.substr(8);
    }
    return policy;
}

// systemd's rule: which policies restart a service after an exit with the
// given status (the process exited by itself, it was not stopped).
bool restarts(const std::string &policy, int status) {
    bool clean = status == 0;
    if (policy == "always") return true;
    if (policy == "on-success") return clean;
    if (policy == "on-failure") return !clean;
    if (policy == "on-abnormal" || policy == "on-abort") return status >= 128;
    return false;
}

TEST(ServiceUnit, RestartsTheDaemonAfterAFatalSignal) {
    std::string policy = restartPolicy();
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT}) {
        SCOPED_TRACE(strsignal(sig));
        e2e::Sandbox box;
        // The daemon dies by the signal: no core file for the test's sake.
        ASSERT_TRUE(box.start({"--fg", "--stdout"}, [] {
            struct rlimit none = {0, 0};
            setrlimit(RLIMIT_CORE, &none);
        })) << box.logText();
        {
            // Greeted: the daemon is in its accept loop, its handlers are set.
            e2e::Client c(box.port);
            std::string last = c.reply().back();
            ASSERT_TRUE(last.rfind("OK ", 0) == 0 || last.rfind("ERR ", 0) == 0) << last;
        }
        int status = box.stop(sig);
        EXPECT_TRUE(restarts(policy, status))
            << "Restart=" << policy << " leaves the daemon down after exit status " << status;
    }
}

}  // namespace
