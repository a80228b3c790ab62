/*
 * Tests the JSON form of the cluster record from both sides: the exact text WriteClusterJSON
 * emits, and how DecodeClusterJSON handles key case, unknown keys, trailing bytes, null, invalid
 * UTF-8, wrong types and deep nesting. The Encode helper wraps a fresh writer so each test
 * compares one whole string. The round-trip test feeds Encode's output back into the decoder,
 * which ties the two functions to the same field names and escaping.
 */
#include "platform/pavlet/config/cluster_info_json.h"

#include <gtest/gtest.h>

namespace pavlet::config {
namespace {

// A new writer per call keeps each returned string to exactly one record.
std::string Encode(const ClusterInfo& c) {
  output::JsonWriter w;
  WriteClusterJSON(w, c);
  return w.Take();
}

TEST(ClusterInfoJSON, EncodesEveryFieldInOrderAndNeverTheSAMLTexts) {
  ClusterInfo c;
  c.ID = "c1";
  c.Name = "Local";
  c.Hostname = "127.0.0.1";
  c.Port = 3306;
  c.Profile = "DEVELOPMENT";
  c.WebSocketSSL = true;
  c.SAMLEnabled = true;
  c.SAMLAssertionAudience = "https://sp.example";
  c.SAMLIdpMetadaURL = "https://idp.example/metadata";
  // The expected text pins the field order and shows that unset fields are still written: the
  // empty description as "", websocket as false and the absent monitoring part as null. Both SAML
  // strings set above are missing from it.
  EXPECT_EQ(Encode(c),
            R"({"id":"c1","name":"Local","description":"","hostname":"127.0.0.1","port":3306,)"
            R"("profile":"DEVELOPMENT","websocket":false,"websocketSSL":true,"kerberosAutoLogin":false,)"
            R"("monitoring":null,"samlEnabled":true})");

  auto m = std::make_shared<MonitoringInfo>();
  m->MonitoringDatabaseName = "metrics";
  m->Port = -1;
  m->Password = "p\"w";
  c.Monitoring = m;
  std::string json = Encode(c);
  // Only the monitoring part is searched for. Its unset optionals come out as null, the port keeps
  // its sign at -1, and the quote inside the password is escaped as \".
  EXPECT_NE(json.find(R"("monitoring":{"isLocal":false,"reuseCredentials":false,)"
                      R"("monitoringDatabaseName":"metrics","monitoringClusterName":null,"port":-1,)"
                      R"("hostname":null,"username":null,"password":"p\"w"},"samlEnabled":true})"),
            std::string::npos)
      << json;
}

// Mixed-case keys such as "NAME" and "hostName" still land on their fields, and the nested "extra"
// value is skipped whole. The "samlAssertionAudience" key is not read, so the audience stays
// empty. The stray braces and text after the first object cause no error.
TEST(ClusterInfoJSON, DecodesLikeTheBrowserSendsIt) {
  // Keys in any letter case, unknown keys (with nested values) ignored, and
  // whatever follows the first value left unread.
  Result<ClusterInfo> c = DecodeClusterJSON(
      R"( {"ID":"sent","NAME":"Prod","hostName":"db","Port":3306,"profile":"PRODUCTION",)"
      R"("extra":{"deep":[1,[2,{"x":null}]]},"websocket":true,"WEBSOCKETSSL":true,)"
      R"("kerberosautologin":true,"samlEnabled":true,"samlAssertionAudience":"ignored",)"
      R"("monitoring":{"ISLOCAL":false,"port":4000,"hostname":"mon","username":null,"password":"x"}})"
      "\n}} not json at all");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->ID, "sent");
  EXPECT_EQ(c->Name, "Prod");
  EXPECT_EQ(c->Hostname, "db");
  EXPECT_EQ(c->Port, 3306);
  EXPECT_EQ(c->Profile, "PRODUCTION");
  EXPECT_TRUE(c->WebSocket && c->WebSocketSSL && c->KerberosAutoLogin && c->SAMLEnabled);
  EXPECT_EQ(c->SAMLAssertionAudience, "");
  ASSERT_TRUE(c->Monitoring);
  EXPECT_EQ(c->Monitoring->Port, 4000);
  EXPECT_EQ(c->Monitoring->Hostname, "mon");
  EXPECT_FALSE(c->Monitoring->Username.has_value());
  // A key absent from the monitoring object leaves that optional unset, just as the explicit null
  // for "username" does.
  EXPECT_FALSE(c->Monitoring->MonitoringClusterName.has_value());
  EXPECT_EQ(c->Monitoring->Password, "x");
}

TEST(ClusterInfoJSON, NullAndMissingKeysLeaveFieldsEmpty) {
  // A top-level null, an empty object and nulls for the keys tried all decode to a record equal to
  // a default one.
  for (std::string_view text : {"null", "{}", R"({"name":null,"port":null,"monitoring":null})"}) {
    Result<ClusterInfo> c = DecodeClusterJSON(text);
    ASSERT_TRUE(c.has_value()) << text;
    EXPECT_TRUE(SameCluster(*c, ClusterInfo{})) << text;
  }
}

// INT64_MIN, a U+2028 in the name, a tab, quote and backslash in the description, and an empty but
// present cluster name together test escaping. They also test that an empty string stays distinct
// from null.
TEST(ClusterInfoJSON, RoundTripsThroughItsOwnOutput) {
  ClusterInfo c;
  c.ID = "x";
  c.Name = "<a & b>\u2028";
  c.Description = "tab\tquote\"back\\slash";
  c.Hostname = "h";
  c.Port = INT64_MIN;
  auto m = std::make_shared<MonitoringInfo>();
  m->IsLocal = true;
  m->MonitoringClusterName = "";
  m->Username = "u";
  c.Monitoring = m;
  Result<ClusterInfo> back = DecodeClusterJSON(Encode(c));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_TRUE(SameCluster(*back, c));
}

TEST(ClusterInfoJSON, InvalidUTF8IsReplacedNotStored) {
  // The literal is split after \xff because a C++ hex escape takes every following hex digit, so
  // "\xffb" would be one escape. The \xc3 begins a sequence that the closing quote cuts off.
  Result<ClusterInfo> c = DecodeClusterJSON("{\"name\":\"a\xff" "b\xc3\"}");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Name, "a\uFFFDb\uFFFD");
}

TEST(ClusterInfoJSON, BadInputGivesTheDecodersMessage) {
  struct Case {
    std::string_view text;
    std::string_view want;  // whole message, or its start when it ends in "..."
  };
  // A want ending in "..." is compared only as a prefix, so the parser's offset and reason go
  // unchecked. The last two cases show that a top-level array or string is an error, unlike a
  // top-level null.
  Case cases[] = {
      {"", "EOF"},
      {" \r\n\t", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"name":"abc)", "unexpected EOF"},
      {R"({"name":)", "unexpected EOF"},
      {"nope", "invalid JSON at offset ..."},
      {R"({"name":"a",})", "invalid JSON at offset ..."},
      {"{'name':1}", "invalid JSON at offset ..."},
      {R"({"port":"3306"})", "cannot unmarshal string into ClusterInfo.port of type int64"},
      {R"({"port":1.5})", "cannot unmarshal number 1.5 into ClusterInfo.port of type int64"},
      {R"({"port":9223372036854775808})",
       "cannot unmarshal number 9223372036854775808 into ClusterInfo.port of type int64"},
      {R"({"name":7})", "cannot unmarshal number 7 into ClusterInfo.name of type string"},
      {R"({"websocket":"true"})", "cannot unmarshal string into ClusterInfo.websocket of type bool"},
      {R"({"monitoring":[]})", "cannot unmarshal array into ClusterInfo.monitoring of type MonitoringInfo"},
      {R"({"monitoring":{"Port":"x"}})", "cannot unmarshal string into MonitoringInfo.port of type int64"},
      {"[1,2]", "cannot unmarshal array into value of type ClusterInfo"},
      {"\"text\"", "cannot unmarshal string into value of type ClusterInfo"},
  };
  for (const Case& c : cases) {
    Result<ClusterInfo> r = DecodeClusterJSON(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    std::string got = r.error().Text();
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << c.text << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

// Five hundred nested arrays under an ignored key are skipped without an error, and the field
// before them is still read.
TEST(ClusterInfoJSON, DeepNestingInIgnoredKeysIsNoError) {
  std::string deep = R"({"name":"n","x":)" + std::string(500, '[') + std::string(500, ']') + "}";
  Result<ClusterInfo> c = DecodeClusterJSON(deep);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Name, "n");
}

}  // namespace
}  // namespace pavlet::config
