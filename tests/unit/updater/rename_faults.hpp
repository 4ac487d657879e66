#pragma once

#include <vector>

// Makes the program's folder renames fail on demand. Linked only into a test
// program built with -Wl,--wrap=renameat,--wrap=renameat2: the calls of the
// code under test land here first.
namespace rename_faults {

// From now on renameat2 has no exchange (as on a file system without it),
// and the next renameat calls fail in turn with the errno given (0: the call
// goes through); calls past the list go through.
void arm(std::vector<int> renameat_errors);

// Every call goes through again.
void disarm();

}  // namespace rename_faults
