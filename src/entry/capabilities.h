#pragma once

namespace cordwell {

// "--capabilities": one result line describing this build and how it runs.
int capabilities();

}  // namespace cordwell
