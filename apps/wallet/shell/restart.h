// Starting the program again once this process has ended: a child waits
// for the parent to be gone (the end of a pipe only the parent holds), so
// that the chain store, the wallet and the window are all let go before the
// same program starts with the same arguments and environment.
//
// Thread contract: restart flags may be set from any thread; relaunch runs
// on the main thread after the event loop ended.
#pragma once

#include <string>

namespace tallwick::shell {

// Set by restart_app before it asks for the exit.
void ask_restart();
bool restart_asked();

// Forks the waiting child, in a session of its own; false (with the reason
// in `why`) when it could not be started. The child runs only
// async-signal-safe calls before exec.
bool relaunch_after_exit(char** argv, std::string& why);

}  // namespace tallwick::shell
