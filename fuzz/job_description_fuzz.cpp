// The property list the runner reads: any bytes end in a checked job or in no job.
#include <cstdlib>

#include "job_description.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cordwell::fuzz::makeScratch("job.plist");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cordwell::fuzz::writeScratch(data, size);
  std::optional<cordwell::JobDescription> job =
      cordwell::readJobDescription(cordwell::fuzz::scratchFile());
  if (!job) return 0;
  // What the runner relies on when it names a cgroup and executes the program.
  if (!cordwell::isSafeLabel(job->label)) abort();
  if (job->programArguments.empty() || job->programArguments[0].empty() ||
      job->programArguments[0][0] != '/') {
    abort();
  }
  for (const std::string& path : {job->standardOutPath, job->standardErrorPath}) {
    if (path.empty() || path[0] != '/') abort();
  }
  for (const std::string& argument : job->programArguments) {
    if (argument.find('\0') != std::string::npos) abort();
  }
  return 0;
}
