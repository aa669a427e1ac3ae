// Which failures to make the browser's namespaces let "init" go on with the cgroup alone.
#include "root/namespace_fallback.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace cordwell {
namespace {

TEST(NamespaceFallbackTest, OnlyTheKernelsRefusalFallsBack) {
  struct Case {
    int error;
    bool fallsBack;
  } cases[] = {
      // The kernel refuses: switched off, limited, forbidden, or not built in.
      {EPERM, true}, {EACCES, true}, {EINVAL, true}, {ENOSPC, true}, {EUSERS, true},
      // A shortage or a broken step: "init" fails instead of weakening the session.
      {EMFILE, false}, {ENFILE, false}, {EAGAIN, false}, {ENOMEM, false},
      {ECHILD, false}, {EIO, false}, {ENOENT, false}, {EINTR, false}, {0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kernelRefusedNamespaces(c.error), c.fallsBack) << std::strerror(c.error);
  }
}

}  // namespace
}  // namespace cordwell
