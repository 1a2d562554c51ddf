// Entry points of the emulator's programs.
#pragma once

namespace vdrive {

int controlMain(int argc, char **argv);
int cdrecordMain(int argc, char **argv);
int cdrdaoMain(int argc, char **argv);
int growisofsMain(int argc, char **argv);
int dvdFormatMain(int argc, char **argv);
int dvdMediainfoMain(int argc, char **argv);

}  // namespace vdrive
