// The hints of the configuration checks as plain text for a terminal or a
// machine-read document. The checks write them with the little markup the
// status page shows (lists, bold names, commands between [ and ]).
#pragma once

#include <string>

// Lines without markup: list items as "  - ", commands indented below the
// item that names them, no empty lines, no trailing newline.
std::string hintText(const std::string &hint);
