// Conversion of uploaded audio into CD audio while it arrives: the client's
// data is pushed through external decoders, and their raw PCM comes back in
// blocks behind 44 bytes kept free for the WAV header.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "store/audio_header.h"

class Config;
class Process;

class AudioToWAV {
  public:
    static constexpr int kBufferSize = 4096;
    // 0 open, 1 all input announced (track ended), 2 the decoder's input
    // closed, 3 the converted output ended.
    enum State { kOpen = 0, kInputEnded = 1, kInputClosed = 2, kOutputEnded = 3 };

    AudioToWAV(const AudioToWAV &) = delete;
    AudioToWAV &operator=(const AudioToWAV &) = delete;
    // Every program still running is killed and collected.
    virtual ~AudioToWAV();

    // length more bytes of the track are to be read from input.
    void addInput(FILE *input, long long length);
    // Reads and drops what the current command still owes, and forgets
    // the input stream.
    void dropInput();
    // The track ends: no more input will come.
    void endInput() { state = kInputEnded; }
    // Moves data until a block can be handed on: returns its length, with
    // *out pointing at it, or 0 when more input is needed (open) or nothing
    // more will come (output ended). Throws "unexpected end of converter"
    // when the output ends while input is owed (that input is dropped),
    // "unexpected end of inStream", and the WAV size error.
    int pump(const char **out);

    long long getDataBytes() const { return dataBytes; }
    int getState() const { return state; }

    // PCM beyond this fails the track: its header could not say the size.
    long long dataLimit = kMaxWAVDataBytes;

  protected:
    AudioToWAV() = default;
    // Starts a program with its standard error apart; every stage after
    // the first reads the output of the one before.
    void startStage(std::unique_ptr<Process> program);
    // The arguments that make sox write CD audio: 44100 Hz, 2 channels,
    // signed 16-bit little-endian samples, no header, to standard output.
    static void addCDAudioOutput(Process &sox);
    // sox reading the given type from standard input, written as CD audio.
    static std::unique_ptr<Process> soxToCDAudio(Config &config, const char *inputType);

  private:
    // One program of the pipeline: the first takes the client's data, the
    // last gives the PCM.
    struct Stage {
        std::unique_ptr<Process> process;
        // What the program says on standard error goes to the log a line
        // at a time; it must be read, or a talkative program would stop.
        bool errorOpen = true;
        std::string errorLine;
    };

    Process &first() { return *stages.front().process; }
    Process &last() { return *stages.back().process; }
    // Waits until the output is readable or, with data to give, the input
    // writable; reads what the programs say meanwhile.
    void waitIO();
    void readMessages(Stage &stage);
    void logMessage(Stage &stage);
    void refill();
    // Reads what the last program gives into outBuf; its end sets the
    // state.
    void readOutput();
    // Hands outBuf's content on and empties it.
    int handOut(const char **out);
    // Gives the first program what input is buffered, reading more first
    // when the buffer is used up.
    void feedInput();

    std::vector<Stage> stages;
    FILE *input = nullptr;
    long long inputRemaining = 0;
    int inPos = 0, inLen = 0;
    int outLen = kWAVHeaderSize;
    long long dataBytes = 0;
    int state = kOpen;
    char inBuf[kBufferSize];
    char outBuf[kBufferSize];
};

// sox alone.
class WAVToWAV : public AudioToWAV {
  public:
    explicit WAVToWAV(Config &config);
};

// mpg123, whose output sox brings into the byte order of CD audio.
class MP3ToWAV : public AudioToWAV {
  public:
    explicit MP3ToWAV(Config &config);
};

// ogg123, whose output sox brings to the rate, channels and byte order of
// CD audio.
class OggToWAV : public AudioToWAV {
  public:
    explicit OggToWAV(Config &config);
};

// The converter for "wav", "mp3" or "ogg" (any case), its programs
// started; null for any other kind.
AudioToWAV *startAudioConverter(Config &config, const char *kind);
