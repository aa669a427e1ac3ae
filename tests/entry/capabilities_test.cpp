#include <nlohmann/json.hpp>

#include "support/process_helpers.h"

namespace cordwell::test {
namespace {

TEST(Capabilities, ReportsExactlySevenKeysNatively) {
  RunResult run = runCordwell({"--capabilities"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
  auto report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report.size(), 7u);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["platform"], "darwin");
  ASSERT_TRUE(report["protocol"].is_number_integer());
  EXPECT_EQ(report["protocol"], 2);
  EXPECT_EQ(report["compiledArch"], "x64");
  EXPECT_EQ(report["translated"], false);
  EXPECT_EQ(report["processIdentity"], true);
  EXPECT_EQ(report["guardian"], true);
}

}  // namespace
}  // namespace cordwell::test
