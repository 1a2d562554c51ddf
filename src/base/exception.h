// The one error type of the server: always allocated on the heap, thrown by
// pointer, and deleted by whoever catches it.
#pragma once

#include "base/string.h"

class Exception {
  public:
    explicit Exception(const char *format, ...) __attribute__((format(printf, 2, 3)));
    explicit Exception(const String &text);
    // Copies the text of a chain built from String::empty and frees it, so a
    // throw site can write `throw new Exception(String::empty + ...)`.
    explicit Exception(String *temporary);
    explicit Exception(StringPtr temporary) : Exception(static_cast<String *>(temporary)) {}

    Exception *setHint(const char *format, ...) __attribute__((format(printf, 2, 3)));
    Exception *setHint(const String &text);

    String message;
    String hint;
};
