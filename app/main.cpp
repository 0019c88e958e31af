/*
 * Hands the command line to k716_main and returns its status.
 */
#include "app/entry.h"

int main(int argc, char** argv) {
    return k716_main(argc, argv);
}
