// Reading WAV, MP3 and Ogg headers for the sample layout and playing time of a track.
#include "store/audio_header.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/exception.h"

namespace {

// Fills an AudioInfo from a track's header bytes, computes whole seconds from it, and builds the
// 44-byte header of a CD audio WAV. The three readers open the file themselves through a handle
// that closes on each exit, throws included. The fields they set differ: the WAV and MP3 readers
// leave a byte rate and a length, the Ogg one a sample count and a rate, so playingSeconds must be
// given the kind whose reader ran. Failures are thrown as Exception pointers.
struct FileCloser {
    void operator()(FILE *f) const {
        if (f) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The "e" flag opens the file close-on-exec, so programs started meanwhile do not inherit the
// descriptor.
FilePtr openOrThrow(const char *path) {
    FilePtr f(fopen(path, "rbe"));
    if (!f) throw new Exception(String::empty + "Cannot open " + path);
    return f;
}

long long fileSize(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? (long long)st.st_size : 0;
}

// Widening before the shifts keeps a high top byte out of an int's sign bit. Bytes 44 AC 00 00
// (hex) give 44100.
uint32_t le32(const unsigned char *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

int le16(const unsigned char *p) {
    return p[0] | (p[1] << 8);
}

// Lowest byte first; bytes may be at most 4, as a shift by 32 would be undefined.
void putLE(unsigned char *p, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++) p[i] = (unsigned char)(value >> (8 * i));
}

// Reads on until the pattern has been seen; the byte before it is stored in
// *before (-1 when there was none). The mismatching byte is not compared again.
bool findPattern(FILE *f, const char *pattern, size_t len, int *before) {
    size_t matched = 0;
    int last = -1;
    int c;
    while ((c = fgetc(f)) != EOF) {
        if ((unsigned char)pattern[matched] == c) {
            if (++matched == len) {
                if (before) *before = last;
                return true;
            }
        } else {
            matched = 0;
            last = c;
        }
    }
    return false;
}

}  // namespace

// Fields are taken at fixed offsets, the same ones makeWAVHeader writes to.
void readWAVHeader(AudioInfo &info, const char *path) {
    FilePtr f = openOrThrow(path);
    unsigned char h[44];
    if (fread(h, 1, sizeof h, f.get()) != sizeof h || memcmp(h, "RIFF", 4) != 0 ||
        memcmp(h + 8, "WAVE", 4) != 0)
        throw new Exception("is not a WAV");
    info.format = le16(h + 20);
    if (info.format != 1) throw new Exception("has an invalid format");
    info.channels = le16(h + 22);
    info.sampleRate = (int)le32(h + 24);
    info.byteRate = (int)le32(h + 28);
    info.blockAlign = le16(h + 32);
    info.length = le32(h + 40);
}

void readMP3Header(AudioInfo &info, const char *path) {
    // kbit/s by [MPEG-1?][layer 1..3][index]
    static const int rates[2][3][16] = {
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}}};
    static const int frequencies[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
    FilePtr f = openOrThrow(path);
    int c;
    while ((c = fgetc(f.get())) != EOF) {
        if (c != 0xFF) continue;
        int b1 = fgetc(f.get());
        if (b1 == EOF) break;
        if (b1 < 0xF0) {
            ungetc(b1, f.get());
            continue;
        }
        int b2 = fgetc(f.get());
        if (b2 == EOF) break;
        // Bitrate index 15 is not a valid rate. The byte may itself be the 0xFF that begins a
        // header, so it goes back to be scanned.
        if ((b2 >> 4) == 15) {
            ungetc(b2, f.get());
            continue;
        }
        int b3 = fgetc(f.get());
        if (b3 == EOF) break;
        int mpeg1 = (b1 & 0x08) ? 1 : 0;
        int layerBits = (b1 & 0x06) >> 1;  // 1: III, 2: II, 3: I
        int bitrate = 0;
        if (layerBits != 0) {
            int layer = 4 - layerBits;  // 1..3
            // Index 0 states no bitrate and counts as 1 kbit/s, which keeps the divisor in
            // playingSeconds positive. Layer bits 0 leave the rate at 0, and the playing time then
            // comes out as 0.
            int index = b2 >> 4;
            bitrate = index == 0 ? 1 : rates[mpeg1][layer - 1][index];
        }
        int freqIndex = (b2 & 0x0C) >> 2;
        info.sampleRate = freqIndex == 3 ? -1 : frequencies[mpeg1][freqIndex];
        info.channels = ((b3 & 0xC0) >> 6) == 3 ? 1 : 2;
        info.length = fileSize(path);
        // 1 kbit/s is 125 bytes/s. Bytes FF FB 90 00 mean MPEG-1 layer III, index 9: 128 kbit/s,
        // so 16000 bytes/s, at 44100 Hz with two channels.
        info.byteRate = bitrate * 125;
        return;
    }
    throw new Exception("is not a MP3");
}

void readOggHeader(AudioInfo &info, const char *path) {
    info.length = fileSize(path);
    FilePtr f = openOrThrow(path);
    int before = -1;
    bool found = false;
    while (findPattern(f.get(), "vorbis", 6, &before)) {
        // Packet type 1 marks the identification header; the other Vorbis headers carry the same
        // word after a different type byte.
        if (before == 1) {
            found = true;
            break;
        }
    }
    if (!found) throw new Exception("no Vorbis identification header");
    unsigned char h[9];
    if (fread(h, 1, sizeof h, f.get()) != sizeof h)
        throw new Exception("Unexpected end of input stream");
    uint32_t version = le32(h);
    if (version != 0) throw new Exception("unknown vorbis_version %u", version);
    info.channels = h[4];
    info.sampleRate = (int)le32(h + 5);

    // Only the tail is searched in a longer file; a shorter one is read on from here.
    if (info.length > 16384) fseek(f.get(), -16384, SEEK_END);
    static const char capture[] = {'O', 'g', 'g', 'S', 0};
    while (findPattern(f.get(), capture, 5, nullptr)) {
        unsigned char page[9];
        if (fread(page, 1, sizeof page, f.get()) != sizeof page) break;
        // Bit 2 flags a stream's first page and bit 4 its last. Later matches overwrite earlier
        // ones, so the final position stands.
        if (page[0] & 0x06) {
            long long granule =
                (long long)((uint64_t)le32(page + 1) | ((uint64_t)le32(page + 5) << 32));
            // -1 (or any negative position) counts no samples: no packet
            // ends on that page.
            if (granule >= 0) info.samples = granule;
        }
    }
}

long long playingSeconds(const AudioInfo &info, AudioKind kind) {
    if (kind == AudioKind::Ogg) return info.sampleRate > 0 ? info.samples / info.sampleRate : 0;
    return info.byteRate > 0 ? info.length / info.byteRate : 0;
}

bool isBurnableWAV(const AudioInfo &info) {
    // Testing for two channels first also guards the division: a blockAlign of 4 gives 4 * 8 / 2 =
    // 16 bits.
    return info.channels == 2 && info.blockAlign * 8 / info.channels == 16 &&
           info.sampleRate == 44100;
}

void makeWAVHeader(unsigned char header[kWAVHeaderSize], long long dataBytes) {
    const int channels = 2, rate = 44100, bits = 16;
    const int blockAlign = channels * bits / 8;
    // The tags are bytes of the header, without a terminating NUL.
    std::copy_n("RIFF", 4, header);
    // The RIFF length leaves out its own tag and length field: 44 - 8 = 36 header bytes plus the
    // PCM.
    putLE(header + 4, (uint32_t)(dataBytes + 36), 4);
    std::copy_n("WAVEfmt ", 8, header + 8);
    putLE(header + 16, 16, 4);
    putLE(header + 20, 1, 2);
    putLE(header + 22, channels, 2);
    putLE(header + 24, rate, 4);
    putLE(header + 28, rate * blockAlign, 4);
    putLE(header + 32, blockAlign, 2);
    putLE(header + 34, bits, 2);
    std::copy_n("data", 4, header + 36);
    putLE(header + 40, (uint32_t)dataBytes, 4);
}
