// setScheduler PID RR|FIFO|OTHER PRIORITY: the program the daemon installs
// set-user-id root to give its children real-time scheduling.
#include "scheduler.h"

int main(int argc, char **argv) {
    return setSchedulerMain(argc, argv);
}
