// Entry of the emulated growisofs.
#include "vdrive.h"

int main(int argc, char **argv) {
    return vdrive::growisofsMain(argc, argv);
}
