/*
 * Turns an XML property list into a checked job, or into nothing. The file is read whole under a
 * size limit and parsed into a tree, from which small readers copy each value out after checking
 * its type. The first missing required key or malformed value ends the reading, so a caller never
 * sees a half-filled job.
 */
#include "job_description.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <plist/plist.h>

namespace cordwell {
namespace {

constexpr size_t kLongestLabel = 200;
constexpr size_t kLargestPlist = 1 << 20;

using PlistHandle = std::unique_ptr<void, decltype(&plist_free)>;

std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of input, a read error and an oversized file all leave here, and only end of input
    // returns the text. A file of exactly 1048576 bytes still passes, and the limit keeps the
    // later cast of the size to 32 bits lossless.
    if (n <= 0 || text.size() + static_cast<size_t>(n) > kLargestPlist) {
      close(fd);
      if (n == 0) return text;
      return std::nullopt;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

// A string node without an embedded zero byte, which no path or argument can carry.
std::optional<std::string> stringOf(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  // The pointer belongs to the node, so the text is copied before the tree is freed.
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr || std::memchr(text, '\0', length) != nullptr) return std::nullopt;
  return std::string(text, length);
}

// Absent keys keep the default; a present key must have the right type.
bool readBool(plist_t dict, const char* key, bool& out) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr) return true;
  if (plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  out = value != 0;
  return true;
}

bool readPath(plist_t dict, const char* key, std::string& out) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr) return true;
  auto text = stringOf(node);
  if (!text || text->empty() || (*text)[0] != '/') return false;
  out = *text;
  return true;
}

bool readArguments(plist_t dict, std::vector<std::string>& out) {
  plist_t array = plist_dict_get_item(dict, "ProgramArguments");
  if (array == nullptr || plist_get_node_type(array) != PLIST_ARRAY) return false;
  uint32_t count = plist_array_get_size(array);
  // An empty array must stop here, since the last line reads the first element.
  if (count == 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    auto argument = stringOf(plist_array_get_item(array, i));
    if (!argument) return false;
    out.push_back(*argument);
  }
  // Only the program needs an absolute path; later arguments may be empty or relative.
  return !out[0].empty() && out[0][0] == '/';
}

}  // namespace

bool isSafeLabel(const std::string& label) {
  // The label becomes a directory name under the domain cgroup: refusing a leading dot also rules
  // out "." and "..", and the character list below rules out '/', so the path cannot leave the
  // domain.
  if (label.empty() || label.size() > kLongestLabel || label[0] == '.') return false;
  for (char c : label) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::optional<JobDescription> readJobDescription(const std::string& path) {
  auto text = readSmallFile(path);
  if (!text || text->empty()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_xml(text->data(), static_cast<uint32_t>(text->size()), &root);
  // Taking ownership before the checks frees the tree on every return; a null root is never passed
  // to the deleter.
  PlistHandle owner(root, &plist_free);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;

  JobDescription job;
  auto label = stringOf(plist_dict_get_item(root, "Label"));
  if (!label || !isSafeLabel(*label)) return std::nullopt;
  job.label = *label;
  if (!readArguments(root, job.programArguments)) return std::nullopt;
  if (!readBool(root, "RunAtLoad", job.runAtLoad)) return std::nullopt;
  if (!readBool(root, "KeepAlive", job.keepAlive)) return std::nullopt;
  if (!readPath(root, "StandardOutPath", job.standardOutPath)) return std::nullopt;
  if (!readPath(root, "StandardErrorPath", job.standardErrorPath)) return std::nullopt;
  if (plist_t timeout = plist_dict_get_item(root, "ExitTimeOut")) {
    if (plist_get_node_type(timeout) != PLIST_UINT) return std::nullopt;
    plist_get_uint_val(timeout, &job.exitTimeOutSeconds);
  }
  return job;
}

}  // namespace cordwell
