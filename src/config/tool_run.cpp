// Runs a program for the reload's checks and collects all it printed.
#include "config/tool_run.h"

#include <sys/stat.h>

#include "base/process.h"

namespace reloadcheck {

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Reads the whole output before collecting the result, so that a chatty
// program never blocks on a full pipe while we wait for it to exit.
ToolRun runTool(const char *path, const std::vector<const char *> &args) {
    ToolRun run;
    Process p(path);
    for (const char *a : args) p.addArgText(a);
    p.start(nullptr, false);
    // Nothing is ever written to a check program; a program that reads its
    // standard input sees the end at once instead of waiting for us.
    p.closeStdin();
    while (const char *line = p.readLine(0)) run.lines.push_back(line);
    run.result = p.getResult();
    return run;
}

}  // namespace reloadcheck
