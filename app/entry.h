// The program's entry, callable from tests as well as from main().
#pragma once

// Runs the whole program: banner, base name, locks, priority class, switch
// start-up, console loop, shut-down. Returns the process exit status.
int k716_main(int argc, char** argv);
