// Running the programs the reload checks, shared by the checks of the tools
// and the detection of the drives.
#pragma once

#include <string>
#include <vector>

namespace reloadcheck {

bool exists(const std::string &path);

// What a check program printed (standard error merged) and how it ended.
struct ToolRun {
    std::vector<std::string> lines;
    int result = -1;
};

ToolRun runTool(const char *path, const std::vector<const char *> &args);

}  // namespace reloadcheck
