#pragma once
// Test seam of readConfig: a hook that runs on the open "config.json" after its status
// was checked and before it is read, so a test can change the file in that window.
// Production code never sets it.

namespace cordwell {

using ConfigReadHook = void (*)(int fd);
// nullptr removes the hook.
void replaceConfigReadHook(ConfigReadHook hook);

}  // namespace cordwell
