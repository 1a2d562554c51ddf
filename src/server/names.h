// Argument decoding, name encoding for listings and the check that keeps
// client names inside their session.
#pragma once

#include <string>

// Decodes one argument in place of its text, by the escapes of the given
// protocol: "%XX"/"%uXXXX" above 3, backslash escapes up to 3. Control
// characters (below 32, and 127), escaped or not, become "_".
// escapedControl, when given, is set when a control character was replaced.
std::string decodeArgument(const std::string &text, int protocol, bool useUTF8,
                           bool *escapedControl = nullptr);

// Splits a command line at runs of blanks into at most maxWords words (the
// rest of the line is dropped) and decodes every word after the first, the
// command word, with decodeArgument. Returns the number of words.
// escapedControls, when given, gets bit i set for each word i in which a
// control character was replaced.
int splitCommandLine(const char *line, std::string *words, int maxWords, int protocol, bool useUTF8,
                     unsigned *escapedControls = nullptr);

// The name as a listing sends it: printable ASCII as is, the rest escaped.
std::string encodeName(const std::string &name);

// Throws "file name contains /../" when a path component is exactly "..".
void checkName(const char *name);

// checkName for a file in the session; a name that is empty or names the
// session's track itself ("/", ".", "./") is refused with "file name is
// empty".
void checkFileName(const char *name);
