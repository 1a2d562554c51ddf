// The name-value line syntax of the configuration file, shared with every
// other file of the server written in the same form (the session info files).
#pragma once

#include <cstdint>

#include "base/string.h"

// Splits one line into name and value. A '#' in column 1 makes a comment;
// name and value are both emptied first, so empty results mean "skip".
void splitConfigLine(const char *line, String &name, String &value);

// "1", "on", "true" / "0", "off", "false", any case, surrounding blanks
// ignored; anything else throws "invalid boolean".
bool parseBoolean(const char *text);

// Leading spaces, an optional '-', then digits to the end; anything else (or
// a value that does not fit 32 bits) throws "invalid integer <text>".
int32_t parseInteger(const char *text);
