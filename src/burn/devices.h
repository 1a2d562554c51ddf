// The configured texts of a writer or reader the drivers put on command
// lines. An index without a device is a caller's error and throws.
#pragma once

class Config;

// "bus,target,lun" for dev=.
const char *writerDevice(const Config &config, int index);
const char *readerDevice(const Config &config, int index);
// The device files the disc reads through.
const char *writerRawDevice(const Config &config, int index);
const char *readerRawDevice(const Config &config, int index);
// Where the image of a session for this writer is made.
const char *writerImageFile(const Config &config, int index);
