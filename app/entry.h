// The program's entry, callable from tests as well as from main().
#pragma once

// Runs the whole program: banner, base name, locks, priority class, switch
// start-up, console loop, shut-down. Returns the process exit status.
int k716_main(int argc, char** argv);

// One key of the console loop, folded to lower case: 's' logs the switch
// state, any other key but 'q' logs "Invalid command.". False for 'q' (the
// loop ends there).
bool console_key(int key);
