// The conversions of the host's request arguments. The first byte chooses how the rest
// is used: as a whole JSON request, or as the text of one string argument. Every
// conversion ends in a value, a failure code or a protocol fault.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/host_values.h"
#include "base/json_text.h"

namespace {

using Json = nlohmann::json;

template <typename Conversion>
void convert(Conversion conversion) {
  try {
    conversion();
  } catch (const std::runtime_error&) {
  } catch (const cordwell::ProtocolFault&) {
  }
}

void convertEveryWay(const Json& request, const char* key) {
  convert([&] {
    int64_t wide = cordwell::hostInt64(request, key);
    int32_t narrow = cordwell::hostInt32(request, key);
    // The narrow form saturates the wide one.
    int64_t expected = std::max<int64_t>(std::numeric_limits<int32_t>::min(),
                                         std::min<int64_t>(std::numeric_limits<int32_t>::max(),
                                                           wide));
    if (narrow != expected) abort();
  });
  convert([&] { cordwell::hostTruth(request, key); });
  convert([&] {
    std::string text = cordwell::hostText(request, key);
    if (text.find('\0') != std::string::npos) abort();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    // Read as a request line is, lone surrogate escapes included.
    Json request = cordwell::parseJsonText(rest);
    if (request.is_discarded()) return 0;
    convertEveryWay(request, "value");
    if (request.is_object()) {
      for (const auto& item : request.items()) convertEveryWay(request, item.key().c_str());
    }
  } else {
    // Not every byte string is a JSON string; a number text or a truth text always is.
    Json request = {{"value", rest}};
    convertEveryWay(request, "value");
    // A number text reads as the C library reads it, saturation included.
    if (cordwell::hostInt64(request, "value") != std::strtoll(rest.c_str(), nullptr, 10)) abort();
  }
  return 0;
}
