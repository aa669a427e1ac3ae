#pragma once
// A kernel that refuses the session's namespaces, for this process and everything it
// starts (the agents included): a seccomp filter fails every clone or unshare that asks
// for a new network namespace without a new pid namespace with EPERM, as a machine
// with such namespaces switched off does (or with another errno, to stand for a failure
// that is no refusal, such as a shortage of memory). Chromium's own sandbox, which asks
// for both at once, still works. clone3, whose flags a filter cannot read, fails with
// ENOSYS, so that the C library falls back to clone.
#include <errno.h>

namespace cordwell::test {

// False (errno set) when the filter could not be installed.
bool refuseNetworkNamespaces(int error = EPERM);

}  // namespace cordwell::test
