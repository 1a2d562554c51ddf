// Writes the example configuration: the file the server writes when it finds
// none, made from fixed account files so that it reads the same on every
// machine (the default user and group come from the accounts that exist).
#include <stdio.h>
#include <sys/stat.h>

#include "config/config.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CONFIGFILE   (a file that does not exist yet)\n", argv[0]);
        return 2;
    }
    struct stat st;
    if (stat(argv[1], &st) == 0) {
        fprintf(stderr, "%s: %s exists already\n", argv[0], argv[1]);
        return 2;
    }
    Config config(argv[1], BST_EXAMPLE_PASSWD, BST_EXAMPLE_GROUP);
    if (config.pendingError() != nullptr) {
        fprintf(stderr, "%s: %s\n", argv[0], config.pendingError()->message.c_str());
        return 1;
    }
    return 0;
}
