// Choosing one entry when a command's argument is left out: the selection
// list on the terminal (interactive mode), or the list of choices printed
// for the user to rerun the command with one. Runs on the command's
// thread; the list puts the terminal on standard input in raw mode while
// it runs and restores it before it returns.
#pragma once

#include <string>
#include <vector>

#include "credmgr/CredStore.h"
#include "credmgr/Failure.h"

namespace tavo::credmgr {

// The label, then at most 20 entries at a time with a cursor; the arrow
// keys or j/k move it, Enter takes the entry under it. Ctrl-C, end of
// input or no terminal on standard input fail.
Result<std::string> SelectionList(const std::string& label, const std::vector<std::string>& items);

// A paired URI of the providers, or a failure; outside interactive mode
// the URIs are printed and the failure's text is empty.
Result<std::string> SelectURI(const Codes& codes, const std::string& home);
// An imported credential file name, the same way.
Result<std::string> SelectCredfile(const Codes& codes, const std::string& home);

}  // namespace tavo::credmgr
