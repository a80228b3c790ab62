/*
 * Tests ClusterInfo::Validate, the HCL escaping helper and the state-file round trip. Each
 * validation case alters one copy of a baseline that passes, so each expected message isolates a
 * single rule, and the case list also fixes the order in which the rules are checked. The
 * state-file tests push a record through ToStored, StateFile Marshal and Unmarshal, and
 * FromStored, then compare the result with SameCluster. They cover hostile text, key case,
 * defaults for missing blocks and the spelling used when writing back.
 */
#include "platform/pavlet/config/cluster_info.h"

#include <gtest/gtest.h>

#include "platform/pavlet/config/state_file.h"

namespace pavlet::config {
namespace {

// This is the smallest record the cases treat as valid: ID, name, hostname and port are set, and
// everything else keeps its default.
ClusterInfo Valid() {
  ClusterInfo c;
  c.ID = "c1";
  c.Name = "Local";
  c.Hostname = "127.0.0.1";
  c.Port = 3306;
  return c;
}

// Every remote field is present but empty or zero, and the cases expect that to pass. So the
// monitoring rules check that each value is present, not what it holds.
std::shared_ptr<MonitoringInfo> Remote() {
  auto m = std::make_shared<MonitoringInfo>();
  m->Hostname = "";
  m->Port = 0;
  m->Username = "";
  m->Password = "";
  return m;
}

// An empty expected string means Validate found nothing. The messages also show rule order: an
// empty ID and an empty name together report only the ID. The cases expect fourteen three-byte
// characters, 42 bytes, to break the 40-character name limit.
TEST(ClusterInfo, ValidationRulesInOrder) {
  const std::string kOk;
  struct Case {
    const char* name;
    std::function<void(ClusterInfo&)> change;
    std::string err;
  } cases[] = {
      {"valid", [](ClusterInfo&) {}, kOk},
      {"empty id and name", [](ClusterInfo& c) { c.ID = ""; c.Name = ""; }, "the cluster ID cannot be empty"},
      {"id 64", [](ClusterInfo& c) { c.ID = std::string(64, 'i'); }, kOk},
      {"id 65", [](ClusterInfo& c) { c.ID = std::string(65, 'i'); }, "the cluster ID cannot be longer than 64 characters"},
      {"empty name", [](ClusterInfo& c) { c.Name = ""; }, "the cluster name cannot be empty"},
      {"name 40", [](ClusterInfo& c) { c.Name = std::string(40, 'n'); }, kOk},
      {"name 41", [](ClusterInfo& c) { c.Name = std::string(41, 'n'); }, "the cluster name cannot be longer than 40 characters"},
      {"name 14 three-byte chars", [](ClusterInfo& c) { c.Name = ""; for (int i = 0; i < 14; ++i) c.Name += "\xe2\x82\xac"; },
       "the cluster name cannot be longer than 40 characters"},
      {"empty hostname", [](ClusterInfo& c) { c.Hostname = ""; }, "the cluster hostname cannot be empty"},
      {"description 100", [](ClusterInfo& c) { c.Description = std::string(100, 'd'); }, kOk},
      {"description 101", [](ClusterInfo& c) { c.Description = std::string(101, 'd'); },
       "the cluster description cannot be longer than 100 characters"},
      {"ssl without websocket", [](ClusterInfo& c) { c.WebSocketSSL = true; },
       "the cluster cannot have websocketSSL enabled without websocket also enabled"},
      {"ssl with websocket", [](ClusterInfo& c) { c.WebSocketSSL = true; c.WebSocket = true; }, kOk},
      {"local monitoring, nothing else", [](ClusterInfo& c) { auto m = std::make_shared<MonitoringInfo>(); m->IsLocal = true; c.Monitoring = m; }, kOk},
      {"remote with empty host and port 0", [](ClusterInfo& c) { c.Monitoring = Remote(); }, kOk},
      {"remote without host", [](ClusterInfo& c) { auto m = Remote(); m->Hostname.reset(); c.Monitoring = m; },
       "the monitoring cluster must have a hostname and port if it is not local"},
      {"remote without port", [](ClusterInfo& c) { auto m = Remote(); m->Port.reset(); c.Monitoring = m; },
       "the monitoring cluster must have a hostname and port if it is not local"},
      {"remote without password", [](ClusterInfo& c) { auto m = Remote(); m->Password.reset(); c.Monitoring = m; },
       "the monitoring cluster must have a username and password if it is not local"},
      {"remote reusing credentials", [](ClusterInfo& c) { auto m = Remote(); m->Username.reset(); m->Password.reset(); m->ReuseCredentials = true; c.Monitoring = m; }, kOk},
      {"profile 20", [](ClusterInfo& c) { c.Profile = std::string(20, 'p'); }, kOk},
      {"profile 21", [](ClusterInfo& c) { c.Profile = std::string(21, 'p'); }, "the cluster profile cannot be longer than 20 characters"},
      {"first fault wins", [](ClusterInfo& c) { c.Hostname = ""; c.Profile = std::string(21, 'p'); }, "the cluster hostname cannot be empty"},
  };
  // A fresh baseline per case keeps one case's change from reaching the next.
  for (const auto& tc : cases) {
    ClusterInfo c = Valid();
    tc.change(c);
    EXPECT_EQ(c.Validate().Text(), tc.err) << tc.name;
  }
}

// Worked examples: a\b"c becomes a\\b\"c, and a line feed and carriage return become \n and \r.
// The sequence ${ gains one dollar and $${ becomes $$${, while a lone $ with no brace is kept.
TEST(EscapeInvalidHCLCharacters, BackslashesBeforeQuotesAndLineBreaks) {
  EXPECT_EQ(EscapeInvalidHCLCharacters("a\\b\"c"), "a\\\\b\\\"c");
  EXPECT_EQ(EscapeInvalidHCLCharacters("x\ny\r"), "x\\ny\\r");
  EXPECT_EQ(EscapeInvalidHCLCharacters("${a} $${b} $"), "$${a} $$${b} $");
}

// Every text field, the block label included, survives a write and a load
// unchanged, whatever characters it holds.
TEST(ClusterInfo, EveryTextSurvivesTheStateFile) {
  // The texts mix quotes, backslashes, line breaks, interpolation markers, comment openers,
  // multi-byte characters and lone braces, all of which have meaning in HCL syntax.
  const std::string hostile[] = {
      "plain", "quote\" and \\ back\\\"slash", "line\nbreak\r\n", "${interp}", "$${double}",
      "\\${mixed}\\", "tab\there \xe2\x82\xac \xf0\x9f\x98\x80", "/* not a comment */ # nor this", "}", "{",
  };
  for (const auto& text : hostile) {
    ClusterInfo c;
    c.ID = text;
    c.Name = text;
    c.Description = text;
    c.Hostname = text;
    c.Profile = text;
    c.Port = -5;
    auto m = std::make_shared<MonitoringInfo>();
    m->MonitoringDatabaseName = text;
    m->MonitoringClusterName = text;
    m->Hostname = text;
    m->Username = text;
    m->Password = text;
    m->Port = 1;
    c.Monitoring = m;
    c.SAMLEnabled = true;
    c.SAMLAssertionAudience = text;
    // The SAML strings are set so the round trip also covers the samlConfig block, which the JSON
    // form never carries.
    c.SAMLIdpMetadaURL = text;

    StateFileV1 file;
    file.Clusters.push_back(ToStored(c));
    auto bytes = StateFile().Marshal(file);
    ASSERT_TRUE(bytes);
    auto loaded = StateFile().Unmarshal(*bytes);
    ASSERT_TRUE(loaded) << *bytes << "\n" << loaded.error().Text();
    // Unmarshal returns the file through its base type, so the cast picks out the version 1 layout
    // this test wrote.
    auto* v1 = dynamic_cast<StateFileV1*>(loaded->get());
    ASSERT_EQ(v1->Clusters.size(), 1u);
    ClusterInfo back = FromStored(v1->Clusters[0]);
    EXPECT_TRUE(SameCluster(back, c)) << "text: " << text << "\nfile:\n" << *bytes;
  }
}

// A key spelled kerberosAutoLogin still loads, and a monitoring block with only isLocal gets the
// default monitoring cluster name. An empty samlConfig block by itself turns SAML on with an empty
// audience.
TEST(ClusterInfo, LoadDefaultsAndKeyCase) {
  auto loaded = StateFile().Unmarshal(
      "version = 1\n"
      "cluster \"a\" {\n  name = \"A\"\n  hostname = \"h\"\n  kerberosAutoLogin = true\n"
      "  monitoring {\n    isLocal = true\n  }\n  samlConfig {\n  }\n}\n");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  auto* v1 = dynamic_cast<StateFileV1*>(loaded->get());
  ClusterInfo c = FromStored(v1->Clusters.at(0));
  EXPECT_TRUE(c.KerberosAutoLogin);
  ASSERT_TRUE(c.Monitoring);
  EXPECT_EQ(c.Monitoring->MonitoringClusterName, "zorbel_cluster");
  EXPECT_TRUE(c.SAMLEnabled);
  EXPECT_EQ(c.SAMLAssertionAudience, "");

  // Written back: the key takes its canonical spelling and the empty SAML
  // block keeps two empty strings.
  StateFileV1 out;
  out.Clusters.push_back(ToStored(c));
  std::string text = *StateFile().Marshal(out);
  // The written key is kerberosAutologin with a lower-case l, so reading this file back depends on
  // case-insensitive key matching.
  EXPECT_NE(text.find("  kerberosAutologin = true\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  samlConfig {\n    samlAssertionAudience = \"\"\n    samlIdpMetadaUrl      = \"\"\n  }\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace pavlet::config
