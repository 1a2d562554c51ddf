// Recorded tool output as it also reaches a parser on a real station: with
// wodim's warning in front and with lines no parser knows around every line,
// so that a table of cases can check that none of them changes a result.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testutil {

// What wodim 1.1.11 prints on standard error, before anything else, for every
// dev= given as bus,target,lun: the first four lines of its recorded output,
// read from the transcript rather than typed again.
inline const std::string &wodimPreamble() {
    static const std::string text = [] {
        std::ifstream in(std::string(BST_SOURCE_DIR) +
                         "/tools/vdrive/tests/transcripts/wodim-msinfo-missing/stderr");
        std::string all, line;
        for (int i = 0; i < 4 && std::getline(in, line); i++) all += line + "\n";
        if (all.rfind("WARNING: ", 0) != 0)
            throw std::runtime_error("no wodim transcript to read its warning from");
        return all;
    }();
    return text;
}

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
            {"after the wodim preamble", output, wodimPreamble()},
            {"with unknown lines around every line", between, ""},
            {"both", between, wodimPreamble()}};
}

// A shell script body that prints a form and exits with status.
inline std::string noisyScript(const std::string &outFile, const std::string &errFile, int status) {
    return "cat '" + errFile + "' >&2\ncat '" + outFile + "'\nexit " + std::to_string(status) +
           "\n";
}

}  // namespace testutil
