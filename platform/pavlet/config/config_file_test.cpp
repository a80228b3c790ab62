/*
 * Checks that configuration text decodes in native HCL and in its JSON form, how keys are matched,
 * that wrong kinds are errors, and that loading wraps read and decode errors.
 */
#include "platform/pavlet/config/config_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pavlet::config {
namespace {

TEST(ConfigFile, DecodesBothForms) {
  auto c = DecodeConfigFile(
      "# comment\nhost = \"127.0.0.1\"\nport = 9000\ndisableClusterMutations = true\n"
      "HTTPSCertificateFile = \"/c.pem\"\nbaseurl = \"/console/\"\nunknownKey = 1\n");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Host, "127.0.0.1");
  EXPECT_EQ(c->Port, 9000);
  EXPECT_TRUE(c->DisableClusterMutations);
  EXPECT_EQ(c->HTTPSCertificateFile, "/c.pem");
  EXPECT_EQ(c->BaseURL, "/console/");

  // Leading white space before the brace still selects the JSON form, and when "port" and "PORT"
  // both appear, the exact spelling is used.
  auto j = DecodeConfigFile("  \n {\"port\": 9000, \"PORT\": 1, \"jwtSecret\": \"s\"}");
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_EQ(j->Port, 9000) << "an exact key wins over a case-insensitive one";
  EXPECT_EQ(j->JWTSecret, "s");

  auto upper = DecodeConfigFile("PORT = 7\n");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->Port, 7);

  // Text of white space only is a valid empty file, and every field keeps its default.
  auto empty = DecodeConfigFile(" \n\t");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Port, 0);
}

TEST(ConfigFile, WrongKindsAreErrorsWithPositions) {
  for (const char* text : {"disableClusterMutations = \"true\"", "port = \"eighty\"", "port = true",
                           "host = [1]", "port = 80\nhost = \n"}) {
    auto c = DecodeConfigFile(text);
    ASSERT_FALSE(c) << text;
    // Each wrong kind, and the missing value after "host =", is reported with a position, which is
    // why every message begins with "At ".
    EXPECT_THAT(c.error().Text(), ::testing::StartsWith("At ")) << text;
  }
}

TEST(ConfigFile, LoadWrapsErrors) {
  MemFs fs;
  // WriteFile returns an error value, so ASSERT_FALSE means the write worked.
  ASSERT_FALSE(fs.WriteFile("/bad.hcl", "managedService = \"yes\""));
  auto bad = LoadConfigFileFromPath(fs, "/bad.hcl");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("could not load config file: invalid HCL: At "));
  auto missing = LoadConfigFileFromPath(fs, "/none.hcl");
  EXPECT_EQ(missing.error().Text(),
            "could not read config file /none.hcl: open /none.hcl: no such file or directory");
}

}  // namespace
}  // namespace pavlet::config
