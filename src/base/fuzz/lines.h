// The fuzz targets of the tools' output parsers split their input into the
// lines the process runner hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz {

// Lines end at LF or CR, as a tool's redrawn progress lines do; a line ends
// at its first NUL, as it does for the parser.
inline std::vector<std::string> lines(const uint8_t *data, size_t size) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; i++) {
        char c = (char)data[i];
        if (c == '\n' || c == '\r') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    for (std::string &l : out) l.resize(strnlen(l.c_str(), l.size()));
    return out;
}

}  // namespace fuzz
