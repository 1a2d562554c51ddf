// Recorded tool output as it also reaches a parser on a real station: with
// wodim's warning in front and with lines no parser knows around every line,
// so that a table of cases can check that none of them changes a result.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// What wodim 1.1.11 prints on standard error, before anything else, for every
// dev= given as bus,target,lun.
constexpr const char *kWodimPreamble =
    "WARNING: the deprecated pseudo SCSI syntax found as device specification.\n"
    "Support for that may cease in the future versions of wodim. For now,\n"
    "the device will be mapped to a block device file where possible.\n"
    "Run \"wodim --devices\" for details.\n";

// A line no tool prints, with the numbers and marks the parsers look for
// standing where no parser looks for them.
constexpr const char *kNoiseLine = "unknown: 1,2,0 or 3,4 and 5/6 (7%) of 8 MB ERROR: none\n";

struct NoisyForm {
    const char *name;
    std::string out;  // standard output
    std::string err;  // standard error, printed before the output
};

// The forms of output: as recorded, after the preamble on standard error, and
// with an unknown line and an empty one before, between and after its lines.
inline std::vector<NoisyForm> noisyForms(const std::string &output) {
    std::string between = kNoiseLine;
    between += "\n";
    for (char c : output) {
        between += c;
        if (c == '\n') between += std::string(kNoiseLine) + "\n";
    }
    if (!output.empty() && output.back() != '\n') between += std::string("\n") + kNoiseLine;
    return {{"as recorded", output, ""},
            {"after the wodim preamble", output, kWodimPreamble},
            {"with unknown lines around every line", between, ""},
            {"both", between, kWodimPreamble}};
}

// A shell script body that prints a form and exits with status.
inline std::string noisyScript(const std::string &outFile, const std::string &errFile, int status) {
    return "cat '" + errFile + "' >&2\ncat '" + outFile + "'\nexit " + std::to_string(status) +
           "\n";
}

}  // namespace testutil
