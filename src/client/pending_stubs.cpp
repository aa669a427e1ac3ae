// TEMPORARY: link stand-ins until the session directory and launch agents land on main.
#include "client/launch_agents.h"
#include "client/session_directory.h"
#include "entry/failure.h"

namespace cordwell {

// The path comes from a macro, so it is fixed when the program is compiled.
const char* launchctlPath() { return CORDWELL_LAUNCHCTL_PATH; }
int execute(const std::vector<std::string>&) { return -1; }
std::string domainTarget() { return ""; }
// Joins the two parts with a dot: "s" and "root" give "s.root". serviceTarget returns the same
// text, with no domain in front.
std::string agentLabel(const std::string& l, const std::string& k) { return l + "." + k; }
std::string serviceTarget(const std::string& l, const std::string& k) { return agentLabel(l, k); }
void writeAgentPlist(const std::string&, const std::string&, const std::string&, const std::string&) {
  fail("plist-create");
}
void bootstrapAgent(const std::string&, const std::string&) { fail("launchd-bootstrap"); }
void bootoutAgent(const std::string&, const std::string&) {}

std::string makeSessionDirectory() { return ""; }
std::string helperPath() { return ""; }
std::string makeSessionLabel() { return ""; }
SessionNonce makeSessionNonce() { return {}; }
void writeConfig(const std::string&, int, const std::string&, const std::string&, const SessionNonce&) {
  fail("config-create");
}
// There is no return statement, which is valid only as long as fail never returns to its caller.
nlohmann::json readConfig(const std::string&) { fail("private-directory"); }

}  // namespace cordwell

#include "session/shared_session.h"
namespace cordwell {
// Construction never completes, so this constructor yields no Mapping and the destructor has
// nothing to release.
Mapping::Mapping(const std::string&, bool) { fail("state-file"); }
Mapping::~Mapping() {}
}  // namespace cordwell
