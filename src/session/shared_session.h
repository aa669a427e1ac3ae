#pragma once
// The record that the client session, the root agent and the watch agent share
// through the mapped file "state", and the object that creates or opens it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/protocol_values.h"
#include "ownership/coalition.h"
#include "platform/process/process_token.h"

namespace cordwell {

// Every word has one writing process and is read and written whole; the only
// cross-field guarantees are the write orders of the claim, the watch agent's ready
// writes, the root agent's stop and the watch agent's act.
struct SharedSession {
  std::atomic<uint64_t> magic;
  std::atomic<int64_t> rootPid;
  ProcessToken rootToken;  // written before rootPid, read after seeing rootPid
  Coalition coalition;     // likewise
  std::atomic<uint64_t> rootBeatMs;
  std::atomic<uint64_t> watchBeatMs;
  std::atomic<uint64_t> watchReady;
  std::atomic<int64_t> watchPid;
  std::atomic<uint64_t> leaseUntilMs;
  std::atomic<uint64_t> progressMs;
  std::atomic<uint64_t> phaseRunning;
  std::atomic<uint64_t> browserOwned;
  std::atomic<uint64_t> rootStopped;
  std::atomic<uint64_t> processesStopped;
  std::atomic<uint64_t> stopCode;
  std::atomic<uint64_t> stopReported;
};

static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(sizeof(SharedSession) == 184);
static_assert(offsetof(SharedSession, magic) == 0);
static_assert(offsetof(SharedSession, rootPid) == 8);
static_assert(offsetof(SharedSession, rootToken) == 16);
static_assert(offsetof(SharedSession, coalition) == 48);
static_assert(offsetof(SharedSession, rootBeatMs) == 88);
static_assert(offsetof(SharedSession, watchBeatMs) == 96);
static_assert(offsetof(SharedSession, watchReady) == 104);
static_assert(offsetof(SharedSession, watchPid) == 112);
static_assert(offsetof(SharedSession, leaseUntilMs) == 120);
static_assert(offsetof(SharedSession, progressMs) == 128);
static_assert(offsetof(SharedSession, phaseRunning) == 136);
static_assert(offsetof(SharedSession, browserOwned) == 144);
static_assert(offsetof(SharedSession, rootStopped) == 152);
static_assert(offsetof(SharedSession, processesStopped) == 160);
static_assert(offsetof(SharedSession, stopCode) == 168);
static_assert(offsetof(SharedSession, stopReported) == 176);

// Owns the open "state" file and its mapping. Create mode makes the file (it must not
// exist), zeroes it and stamps the magic; open mode checks an existing one. Fails
// with "state-file", "state-map" or "state-abi", releasing what it acquired.
class Mapping {
 public:
  Mapping(const std::string& path, bool create);
  ~Mapping();
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  SharedSession* operator->() const { return map; }
  SharedSession& operator*() const { return *map; }

  int fd = -1;
  SharedSession* map = nullptr;
};

}  // namespace cordwell
