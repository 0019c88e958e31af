#include "app/diag.h"

int main(int argc, char** argv) {
    // K716_VERSION: the project's version, set by the build.
    return k716_diag_main(argc, argv, K716_VERSION);
}
