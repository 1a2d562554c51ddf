// Entry of the emulated dvd+rw-mediainfo.
#include "vdrive.h"

int main(int argc, char **argv) {
    return vdrive::dvdMediainfoMain(argc, argv);
}
