// Passwords for the client: asked on the terminal without echo, or read
// from a file; never taken from the command line.
#pragma once

#include <string>

namespace bstburn {

// Asks on the controlling terminal; throws std::runtime_error when there is
// none, Interrupted on Ctrl-C (once catchInterrupts is in force), the
// terminal's echo back on in every case.
std::string askPassword(const std::string &prompt);
// The first line of the file, without its line end.
std::string readPasswordFile(const std::string &path);

}  // namespace bstburn
