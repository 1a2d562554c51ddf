// The one error type of the server: always allocated on the heap, thrown by
// pointer, and owned by whoever catches it.
//
// One habit at every catch: a catch that keeps the error owns it on its
// first line, `std::unique_ptr<Exception> owned(e);`, so that every path out
// of the catch frees it; a catch that passes it on decides that first and
// rethrows with `throw;` (or `throw owned.release();` once owned). A
// function that takes an Exception * (Config::keepError) takes it over.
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
