#pragma once
// The "launch" command: the browser is started suspended with the host's vetted
// arguments, the proxy arguments and, on request, the DevTools pipe on descriptors 3 and
// 4; it is resumed only once it is proved to run the expected image inside the
// session's coalition. Where "init" made the browser's namespaces, it runs in them
// (platform/sandbox/browser_sandbox.h); a failed namespace step is a failed spawn.
#include <nlohmann/json.hpp>

namespace cordwell {

struct LaunchContext;

// Carries out "launch" for `request` and returns {"pid", "startTicks", "imagePath"}.
// Besides "arguments" and "cdpPipe", the request may carry "grants" and "environment"
// (browser_confinement.h). The caller holds the session's lock. Fails with
// "cannot-launch", "string", "utf8", "unsafe-argument", "memory-max", "grant",
// "grant-refused", "environment", "proxy-listener", "cdp-pipe", "spawn", "spawn-ownership"
// or "spawn-resume".
nlohmann::json launchBrowser(LaunchContext& session, const nlohmann::json& request);

}  // namespace cordwell
