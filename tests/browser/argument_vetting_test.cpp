// The vetting of the host's browser arguments and the vector the browser gets.
#include "browser/argument_vetting.h"

#include <gtest/gtest.h>

#include "support/failure_code.h"

namespace cordwell {
namespace {

// Two kinds of match are at work. The proxy, sandbox and debugging entries match as prefixes, so
// "--no-sandbox-and-more" is refused too; "no-proxy-server" matches only as a whole name, with or
// without a value, so "--no-proxy-servers" passes in the accepting test below.
TEST(ArgumentVetting, RefusesEveryWayAroundTheProxySandboxAndDevTools) {
  const char* refused[] = {
      "--proxy-server=socks5://x", "--Proxy-Server=socks5://x", "--PROXY-PAC-URL=http://x",
      "--proxy-bypass-list=*", "--no-sandbox", "--NO-SANDBOX", "--no-sandbox-and-more",
      "--remote-debugging-port=9222", "--REMOTE-DEBUGGING-PORT", "--remote-debugging-pipe",
      "--remote-debugging-address=0.0.0.0",
      // The browser also takes a single dash as a switch prefix.
      "-proxy-server=socks5://x", "-Proxy-Server=x", "-no-sandbox", "-remote-debugging-port=9222",
      // "--no-proxy-server" overrides the proxy the launch appends.
      "--no-proxy-server", "--no-proxy-server=1", "-no-proxy-server", "-NO-PROXY-SERVER=yes",
      // A bare "--" ends the switches, so the appended proxy arguments would not count.
      "--"};
  for (const char* argument : refused) EXPECT_TRUE(unsafeBrowserArgument(argument)) << argument;
}

// These switches are matched by their whole name up to an "=", unlike the prefixes above. Both
// directions are checked for each name, so loosening the match to a prefix fails here just as
// missing a spelling does.
TEST(ArgumentVetting, RefusesSwitchesThatWeakenTheSandboxOrRunACommandOfTheCallers) {
  const char* names[] = {"disable-setuid-sandbox", "no-zygote-sandbox", "disable-seccomp-filter-sandbox",
                         "disable-gpu-sandbox", "disable-namespace-sandbox", "no-zygote",
                         "single-process", "in-process-gpu", "gpu-sandbox-allow-sysv-shm",
                         "allow-sandbox-debugging", "service-sandbox-type", "renderer-cmd-prefix",
                         "utility-cmd-prefix", "zygote-cmd-prefix", "gpu-launcher",
                         "ppapi-plugin-launcher", "browser-subprocess-path",
                         "nacl-loader-cmd-prefix", "nacl-gdb"};
  for (std::string name : names) {
    std::string upper = name;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Every spelling the browser takes: two dashes or one, any case, with or without a value.
    for (const std::string& argument : {"--" + name, "-" + name, "--" + upper, "-" + upper + "=x",
                                        "--" + name + "=/tmp/wrapper --flag", "--" + name + "="}) {
      EXPECT_TRUE(unsafeBrowserArgument(argument)) << argument;
    }
    // Another switch whose name merely begins or ends the same way is not this one.
    for (const std::string& argument : {"--" + name + "s", "--" + name + "-x=1", "--x-" + name, name}) {
      // For "no-zygote" these are "--no-zygotes", "--no-zygote-x=1", "--x-no-zygote" and the bare
      // word, which has no dash and so is no switch at all.
      EXPECT_FALSE(unsafeBrowserArgument(argument)) << argument;
    }
  }
}

// Refused names count only at the start of an argument: inside a URL or after other letters they
// are harmless text. "--remote-debugging" and "--proxy" end before the refused prefix is complete.
TEST(ArgumentVetting, AcceptsEverythingElse) {
  const char* accepted[] = {"--headless",
                            "--user-data-dir=/tmp/x",
                            "https://example.test/--proxy-server",
                            "x--no-sandbox",
                            "--enable-features=NoSandboxLike",
                            "--proxy",  // shorter than the refused prefix
                            "-",
                            "---",
                            "",
                            "--remote-debugging",
                            "--no-proxy",
                            "--no-proxy-servers",  // another switch name
                            "-no-proxy-server-list"};
  for (const char* argument : accepted) EXPECT_FALSE(unsafeBrowserArgument(argument)) << argument;
}

// Matching ignores case, but the accepted arguments come back exactly as given: "--LANG=de" is not
// lowered. One bad element fails the whole list instead of being dropped from it.
TEST(ArgumentVetting, KeepsOrderAndSpellingOrFailsWithTheFirstFault) {
  nlohmann::json good = nlohmann::json::array({"--Headless", "about:blank", "--LANG=de"});
  EXPECT_EQ(vetBrowserArguments(good), (std::vector<std::string>{"--Headless", "about:blank", "--LANG=de"}));
  EXPECT_TRUE(vetBrowserArguments(nlohmann::json::array()).empty());

  struct Case {
    nlohmann::json arguments;
    const char* code;
  } cases[] = {
      {nlohmann::json::array({"--headless", "--No-Sandbox"}), "unsafe-argument"},
      {nlohmann::json::array({"--headless", 7}), "string"},
      {nlohmann::json::array({nullptr}), "string"},
      {nlohmann::json::array({std::string("a\0b", 3)}), "string"},
      {nlohmann::json::array({"--ok", "\xff"}), "utf8"},
  };
  for (const Case& c : cases) {
    // Invalid bytes are replaced in the message because a plain dump throws on "\xff", which would
    // hide the failed comparison.
    EXPECT_EQ(test::failureCode([&] { vetBrowserArguments(c.arguments); }), c.code) << c.arguments.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
}

// The order is the executable, the caller's arguments, the proxy pair, then the pipe switch if
// asked for. In Chromium "<-loopback>" removes the built-in exception for loopback addresses, so
// these go through the proxy as well.
TEST(ArgumentVetting, AppendsTheProxyArgumentsAndThePipeSwitch) {
  EXPECT_EQ(browserArgumentVector("/b", {}, 8080, false),
            (std::vector<std::string>{"/b", "--proxy-server=socks5://127.0.0.1:8080",
                                      "--proxy-bypass-list=<-loopback>"}));
  EXPECT_EQ(browserArgumentVector("/b", {"--a", "b"}, 7, true),
            (std::vector<std::string>{"/b", "--a", "b", "--proxy-server=socks5://127.0.0.1:7",
                                      "--proxy-bypass-list=<-loopback>", "--remote-debugging-pipe"}));
}

}  // namespace
}  // namespace cordwell
