// The scheduler helper's work, apart from its main so that a test can stop
// it between its checks and its change.
#pragma once

#include <functional>

// Runs "setScheduler PID POLICY PRIORITY" and returns its exit status.
// beforeChange, when set, runs after every check and before the change.
int setSchedulerMain(int argc, char **argv, const std::function<void()> &beforeChange = nullptr);
