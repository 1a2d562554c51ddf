// Entry of the emulated cdrecord.
#include "vdrive.h"

int main(int argc, char **argv) {
    return vdrive::cdrecordMain(argc, argv);
}
