#include "ownership/coalition.h"

namespace cordwell {

// Not built yet: no coalition can be read, listed or stopped.
bool coalitionFor(int, Coalition& out) {
  out = Coalition{};
  return false;
}
bool members(const Coalition&, int, std::vector<Identity>& out, std::string*) {
  out.clear();
  return false;
}
bool stopCoalition(const Coalition&, int, uint64_t) { return false; }

}  // namespace cordwell
