#pragma once
// Exchanging two entries of one directory in a single atomic step.
#include <string>

namespace cordwell::platform {

// Swaps the names `first` and `second` inside the open directory `dirFd`: afterwards
// each name refers to what the other referred to. Both must exist. False (with errno
// set) when nothing was exchanged.
bool exchangeEntries(int dirFd, const std::string& first, const std::string& second);

// Flushes the directory's entries to stable storage. False when the flush failed.
bool syncDirectory(int dirFd);

}  // namespace cordwell::platform
