#include "root/namespace_fallback.h"

#include <cerrno>

namespace cordwell {

bool kernelRefusedNamespaces(int error) {
  switch (error) {
    case EPERM:   // forbidden: no privilege, a seccomp filter, a security module
    case EACCES:  // forbidden by a security module
    case EINVAL:  // a kernel built without the namespace
    case ENOSPC:  // the per-user namespace limit (0 where they are switched off)
    case EUSERS:  // user namespaces nested too deep
      return true;
    default:
      return false;
  }
}

}  // namespace cordwell
