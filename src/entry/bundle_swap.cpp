#include "entry/bundle_swap.h"

namespace cordwell {

// Not built yet: refused as a malformed request.
int swapUpdateBundles(const char*, const char*) { return 2; }

}  // namespace cordwell
