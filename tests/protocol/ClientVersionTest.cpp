/*
 * Checks how a program name and a version string are joined into the text a client sends.
 */
#include "ClientVersion.h"

#include <gtest/gtest.h>

namespace {

TEST(ClientVersionTest, TheProgramNameThenFourNumbersOrIgnore) {
  const struct {
    const char* Version;
    const char* Expected;
  } cases[] = {
      {"1.4.6.0", "ulvoMui|1.4.6.0"}, {"1.0.0", "ulvoMui|1.0.0.0"}, {"2", "ulvoMui|2.0.0.0"},
      {"0.9.1.7", "ulvoMui|ignore"},  {"", "ulvoMui|ignore"},       {"x.1", "ulvoMui|ignore"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientVersionText("ulvoMui", c.Version), c.Expected) << c.Version;
  EXPECT_EQ(ClientVersionText("ulvoSvc", "0.0.0.0"), "ulvoSvc|ignore");
}

TEST(ClientVersionTest, TheRunningProgramSendsItsFileNameAndTheProjectVersion) {
  EXPECT_EQ(GetClientVersion(), ClientVersionText("test_protocol", ULVO_VERSION));
}

}  // namespace
