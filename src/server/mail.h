// Messages to people through the system's mail program.
#pragma once

#include <string>

// Runs program (looked up along PATH when it holds no '/') with "-s",
// subject and address, and writes text to its standard input. True when it
// exited with 0. The address must be one no mail program takes for an
// option: the callers check it.
bool sendMail(const char *program, const char *subject, const char *address,
              const std::string &text);
