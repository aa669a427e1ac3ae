/*
 * Each operation is one system call on the caller's open directory, and its errno is left for the
 * caller.
 */
#include "platform/io/directory_exchange.h"

#include <stdio.h>
#include <unistd.h>

namespace cordwell::platform {

bool exchangeEntries(int dirFd, const std::string& first, const std::string& second) {
  return renameat2(dirFd, first.c_str(), dirFd, second.c_str(), RENAME_EXCHANGE) == 0;
}

bool syncDirectory(int dirFd) { return fsync(dirFd) == 0; }

}  // namespace cordwell::platform
