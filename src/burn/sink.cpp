// Formatting of the lines the drivers send.
#include "burn/sink.h"

#include <cstdarg>
#include <cstdio>

void sendLine(LineSink &sink, const char *tag, const char *format, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    sink.toClient(tag, text);
}
