// The audio converters: decoder pipelines fed with a track's data as it
// arrives, and the PCM they give back, in blocks, for the track file.
#include "store/audio_converter.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>

#include "base/exception.h"
#include "base/log.h"
#include "base/process.h"
#include "base/stream.h"
#include "base/string.h"
#include "config/config.h"

namespace {

constexpr size_t kMaxMessageLine = 1000;

void addArgs(Process &p, std::initializer_list<const char *> args) {
    for (const char *a : args) p.addArgText(a);
}

}  // namespace

AudioToWAV::~AudioToWAV() {
    // Not SIGTERM: sox takes it for a request to finish its input, and a
    // sox whose input is still open, or that waits on a full pipe, would
    // never get there. Nothing a decoder leaves matters once its output is
    // no longer wanted; each stage is killed and collected.
    stages.clear();
}

void AudioToWAV::addCDAudioOutput(Process &sox) {
    // sox 14 spells 16-bit samples "-b 16" (no "-w"), and its raw type
    // wants the encoding; the byte order is given, not left to the host.
    addArgs(sox, {"-t", ".raw", "-r", "44100", "-b", "16", "-e", "signed-integer", "-c", "2", "-L",
                  "-"});
}

std::unique_ptr<Process> AudioToWAV::soxToCDAudio(Config &config, const char *inputType) {
    auto sox = std::make_unique<Process>(config.getActiveText("soxPath"));
    // -R: the dither of a rate or depth change is seeded the same on every
    // run, so a track converted twice is the same track.
    addArgs(*sox, {"-R", "-t", inputType, "-"});
    addCDAudioOutput(*sox);
    return sox;
}

void AudioToWAV::startStage(std::unique_ptr<Process> program) {
    if (!stages.empty()) {
        int fd = fcntl(last().stdoutFd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw new Exception("inPipe failed");
        program->setStdinFd(fd);
    }
    program->logCommand();
    program->start(nullptr, true);
    int err = program->stderrFd();
    int flags = fcntl(err, F_GETFL);
    if (flags >= 0) fcntl(err, F_SETFL, flags | O_NONBLOCK);
    Stage stage;
    stage.process = std::move(program);
    stages.push_back(std::move(stage));
}

WAVToWAV::WAVToWAV(Config &config) {
    startStage(soxToCDAudio(config, ".wav"));
}

MP3ToWAV::MP3ToWAV(Config &config) {
    auto mpg123 = std::make_unique<Process>(config.getActiveText("mpg123Path"));
    // Raw output ("-s") is in the host's byte order; the AU form carries
    // its own, which sox then turns into CD order.
    addArgs(*mpg123, {"-q", "-r", "44100", "--stereo", "-e", "s16", "--au", "-", "-"});
    auto sox = soxToCDAudio(config, ".au");
    startStage(std::move(mpg123));
    startStage(std::move(sox));
}

OggToWAV::OggToWAV(Config &config) {
    auto ogg123 = std::make_unique<Process>(config.getActiveText("ogg123Path"));
    // ogg123 keeps the stream's rate and channels; the AU form tells them
    // to sox, which makes CD audio of any of them.
    addArgs(*ogg123, {"-d", "au", "-f", "-", "-q", "-"});
    auto sox = soxToCDAudio(config, ".au");
    startStage(std::move(ogg123));
    startStage(std::move(sox));
}

AudioToWAV *startAudioConverter(Config &config, const char *kind) {
    if (strcasecmp(kind, "wav") == 0) return new WAVToWAV(config);
    if (strcasecmp(kind, "mp3") == 0) return new MP3ToWAV(config);
    if (strcasecmp(kind, "ogg") == 0) return new OggToWAV(config);
    return nullptr;
}

void AudioToWAV::addInput(FILE *in, long long length) {
    input = in;
    inputRemaining += length;
}

void AudioToWAV::dropInput() {
    if (input != nullptr && inputRemaining > 0) skipBytes(input, inputRemaining);
    input = nullptr;
    inputRemaining = 0;
    inPos = inLen = 0;
}

void AudioToWAV::logMessage(Stage &stage) {
    if (!stage.errorLine.empty() && logger().level() >= 5) {
        char prefix[32];
        snprintf(prefix, sizeof prefix, "S%05d ", (int)stage.process->getPid());
        logger().log(5, String::empty + prefix + stage.errorLine.c_str());
    }
    stage.errorLine.clear();
}

void AudioToWAV::readMessages(Stage &stage) {
    char buf[1024];
    ssize_t n = read(stage.process->stderrFd(), buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    for (ssize_t i = 0; i < n; i++) {
        if (buf[i] == '\n' || buf[i] == '\r') {
            logMessage(stage);
        } else if (stage.errorLine.size() < kMaxMessageLine) {
            stage.errorLine += buf[i];
        }
    }
    if (n <= 0) {
        logMessage(stage);
        stage.errorOpen = false;
    }
}

void AudioToWAV::waitIO() {
    if (state == kOutputEnded) return;
    bool canWrite = state < kInputClosed && first().stdinFd() >= 0;
    // With nothing to give, the next step reads more input or hands back:
    // waiting for output here could wait for data that is not yet sent.
    if (canWrite && inPos == inLen) return;
    constexpr int kMaxFds = 8;
    struct pollfd fds[kMaxFds];
    int n = 0;
    fds[n++] = {last().stdoutFd(), POLLIN, 0};
    fds[n++] = {canWrite ? first().stdinFd() : -1, POLLOUT, 0};
    for (Stage &s : stages) {
        if (n < kMaxFds) fds[n++] = {s.errorOpen ? s.process->stderrFd() : -1, POLLIN, 0};
    }
    for (;;) {
        int r = poll(fds, (nfds_t)n, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw new Exception("AudioToWAV::waitIO: poll failed");
        for (int i = 2; i < n; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            Stage &s = stages[i - 2];
            readMessages(s);
            if (!s.errorOpen) fds[i].fd = -1;
        }
        if (fds[0].revents != 0 || fds[1].revents != 0) return;
    }
}

void AudioToWAV::refill() {
    size_t want = inputRemaining < kBufferSize ? (size_t)inputRemaining : (size_t)kBufferSize;
    size_t got = input != nullptr ? fread(inBuf, 1, want, input) : 0;
    if (got == 0) throw new Exception("unexpected end of inStream");
    inLen = (int)got;
    inPos = 0;
    inputRemaining -= (long long)got;
}

void AudioToWAV::readOutput() {
    ssize_t n = last().readRaw(outBuf + outLen, (size_t)(kBufferSize - outLen));
    if (n > 0) {
        outLen += (int)n;
        dataBytes += n;
        if (dataBytes > dataLimit)
            throw new Exception("audio track beyond the 4 GiB limit of a WAV file");
    } else if (n == 0) {
        state = kOutputEnded;
    }
}

int AudioToWAV::handOut(const char **out) {
    *out = outBuf;
    int handed = outLen;
    outLen = 0;
    return handed;
}

void AudioToWAV::feedInput() {
    if (inPos == inLen && inputRemaining > 0) refill();
    if (inPos >= inLen || first().stdinFd() < 0) return;
    ssize_t n = first().writeRaw(inBuf + inPos, (size_t)(inLen - inPos));
    if (n > 0) {
        inPos += (int)n;
    } else if (n < 0 && errno == EPIPE) {
        // It reads no more: its output ends soon and tells the rest.
        first().closeStdin();
    }
}

int AudioToWAV::pump(const char **out) {
    for (;;) {
        waitIO();
        if (state != kOutputEnded) readOutput();
        if (state == kOutputEnded) {
            if (inputRemaining > 0 || inPos < inLen) {
                dropInput();
                throw new Exception("unexpected end of converter");
            }
            return handOut(out);
        }
        if (outLen == kBufferSize) return handOut(out);
        if (inputRemaining == 0 && state == kOpen) {
            // Everything announced is read; what inBuf still holds goes to
            // the decoder with the next data or at the end.
            input = nullptr;
            return 0;
        }
        if (inputRemaining == 0 && state == kInputEnded && inPos == inLen) {
            first().closeStdin();
            state = kInputClosed;
        }
        if (state < kInputClosed) feedInput();
    }
}
