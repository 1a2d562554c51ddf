// Text as it must appear inside HTML, for every page that shows values from
// outside: client names, file names, error texts.
#pragma once

#include <string>

// & < > " ' as entities.
std::string htmlEscape(const std::string &text);
