// Hands a message to the mail program through an argument vector.
#include "server/mail.h"

#include <cerrno>

#include "base/file.h"
#include "base/process.h"

bool sendMail(const char *program, const char *subject, const char *address,
              const std::string &text) {
    File file(program);
    Process mail(file.findInPath());
    mail.addArgText("-s");
    mail.addArgText(subject);
    mail.addArgText(address);
    mail.start();
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = mail.writeRaw(text.data() + done, text.size() - done);
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EAGAIN) {
            // The pipe is full for now; the rest of the text is tried again after the wait.
            mail.waitIO();
        } else {
            // Any other error ends the writing, but the exit status below still decides the
            // result.
            break;
        }
    }
    // Closing the pipe marks the end of the message. The output is then read to its end, so that
    // the program cannot block on a full pipe.
    mail.closeStdin();
    while (mail.readLine(0) != nullptr) {
    }
    return mail.getResult() == 0;
}
