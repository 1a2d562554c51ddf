// Entry of the emulated dvd+rw-format.
#include "vdrive.h"

int main(int argc, char **argv) {
    return vdrive::dvdFormatMain(argc, argv);
}
