#pragma once
// The code of the runtime error that `action` raises; empty when it raises none.
#include <stdexcept>
#include <string>

namespace cordwell::test {

template <typename Action>
std::string failureCode(Action&& action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

}  // namespace cordwell::test
