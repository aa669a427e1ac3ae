#pragma once

namespace cordwell {

// "--swap-update-bundles": exchanges the installed bundle with its staged successor in
// one atomic step. Returns the exit status (0, 1 or 2).
int swapUpdateBundles(const char* bundle, const char* staged);

}  // namespace cordwell
