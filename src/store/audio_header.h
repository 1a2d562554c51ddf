// Header readers for the audio kinds a client may upload or list: enough of
// each format to know the sample layout and the playing time.
#pragma once

#include <cstdint>

struct AudioInfo {
    int format = 0;
    int channels = 0;
    int sampleRate = 0;
    int byteRate = 0;
    int blockAlign = 0;
    long long length = 0;
    long long samples = 0;
};

enum class AudioKind { WAV, MP3, Ogg };

void readWAVHeader(AudioInfo &info, const char *path);
void readMP3Header(AudioInfo &info, const char *path);
void readOggHeader(AudioInfo &info, const char *path);

// Whole seconds: length / byteRate for WAV and MP3, samples / sampleRate for
// Ogg Vorbis; 0 when the divisor is not positive.
long long playingSeconds(const AudioInfo &info, AudioKind kind);

// A WAV that can be burnt without conversion: 16-bit stereo at 44100 Hz.
bool isBurnableWAV(const AudioInfo &info);

// The canonical header of a CD audio WAV file, as a track file begins.
constexpr int kWAVHeaderSize = 44;
// Its RIFF length, dataBytes + 36, is 32 bits: no more PCM than this fits.
constexpr long long kMaxWAVDataBytes = 0xFFFFFFFFLL - 36;
// The header for dataBytes of PCM (0 to kMaxWAVDataBytes).
void makeWAVHeader(unsigned char header[kWAVHeaderSize], long long dataBytes);
