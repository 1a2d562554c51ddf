// Entry of the emulated cdrdao.
#include "vdrive.h"

int main(int argc, char **argv) {
    return vdrive::cdrdaoMain(argc, argv);
}
