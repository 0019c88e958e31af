#include "app/diag.h"

int main(int argc, char** argv) {
    return k716_diag_main(argc, argv);
}
