// The server's one error type: formatted messages and their HTML hints.
#include "base/exception.h"

#include <cstdarg>
#include <cstdio>

namespace {
// Fills an error's message and hint, either by copying a String or by printf formatting into a
// stack buffer of this size, which cuts longer text to 4095 bytes.
constexpr int kFormatBuffer = 4096;
}

Exception::Exception(const char *format, ...) {
    char buf[kFormatBuffer];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    message = buf;
}

Exception::Exception(const String &text) : message(text) {}

// The text is copied before the chain is freed; null gives an empty message.
Exception::Exception(String *temporary) : message(temporary ? String(*temporary) : String()) {
    String::free(temporary);
}

Exception *Exception::setHint(const char *format, ...) {
    char buf[kFormatBuffer];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    hint = buf;
    return this;
}

Exception *Exception::setHint(const String &text) {
    hint = text;
    return this;
}
