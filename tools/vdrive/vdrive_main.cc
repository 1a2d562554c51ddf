// Entry of the vdrive control command that scripts the emulated drives.
#include "vdrive.h"

int main(int argc, char **argv) {
    return vdrive::controlMain(argc, argv);
}
