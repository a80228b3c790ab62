/*
 * Implements the rules for a cluster record and the conversions between its in-memory form and the
 * block kept in the state file. Saving goes through ToStored, which escapes every text with
 * EscapeInvalidHCLCharacters, and then Encode, which builds the HCL block. Loading goes through
 * Decode, which reads a block's keys, and then FromStored, which fills defaults and derives
 * SAMLEnabled. Validate checks one record's limits, and SameCluster compares two records field by
 * field.
 */
#include "platform/pavlet/config/cluster_info.h"

namespace pavlet::config {

// Rules are checked in a fixed order and the first failure is returned, so a record with both an
// empty ID and an empty name reports only the ID.
Error ClusterInfo::Validate() const {
  if (ID.empty()) return Errorf("the cluster ID cannot be empty");
  // Lengths are byte counts taken from size().
  if (ID.size() > IDMaxLength)
    return Errorf("the cluster ID cannot be longer than {} characters", IDMaxLength);
  if (Name.empty()) return Errorf("the cluster name cannot be empty");
  if (Name.size() > NameMaxLength)
    return Errorf("the cluster name cannot be longer than {} characters", NameMaxLength);
  if (Hostname.empty()) return Errorf("the cluster hostname cannot be empty");
  // Description and profile may be empty; only their length is bounded.
  if (Description.size() > DescriptionMaxLength)
    return Errorf("the cluster description cannot be longer than {} characters", DescriptionMaxLength);
  if (WebSocketSSL && !WebSocket)
    return Errorf("the cluster cannot have websocketSSL enabled without websocket also enabled");
  // A local monitoring part needs no connection details, so the checks below apply only when
  // IsLocal is false.
  if (Monitoring && !Monitoring->IsLocal) {
    if (!Monitoring->Hostname || !Monitoring->Port)
      return Errorf("the monitoring cluster must have a hostname and port if it is not local");
    // With ReuseCredentials set, the username and password may be absent.
    if (!Monitoring->ReuseCredentials && (!Monitoring->Password || !Monitoring->Username))
      return Errorf("the monitoring cluster must have a username and password if it is not local");
  }
  if (Profile.size() > ProfileMaxLength)
    return Errorf("the cluster profile cannot be longer than {} characters", ProfileMaxLength);
  return {};
}

bool SameCluster(const ClusterInfo& a, const ClusterInfo& b) {
  // Two absent monitoring parts are equal, one absent and one present are not, and two present
  // parts compare by value rather than by pointer.
  bool mon = (!a.Monitoring && !b.Monitoring) ||
             (a.Monitoring && b.Monitoring && *a.Monitoring == *b.Monitoring);
  // The SAML texts are compared even when SAMLEnabled is false.
  return mon && a.ID == b.ID && a.Name == b.Name && a.Description == b.Description &&
         a.Hostname == b.Hostname && a.Port == b.Port && a.Profile == b.Profile &&
         a.WebSocket == b.WebSocket && a.WebSocketSSL == b.WebSocketSSL &&
         a.KerberosAutoLogin == b.KerberosAutoLogin && a.SAMLEnabled == b.SAMLEnabled &&
         a.SAMLAssertionAudience == b.SAMLAssertionAudience &&
         a.SAMLIdpMetadaURL == b.SAMLIdpMetadaURL;
}

std::string EscapeInvalidHCLCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // A raw line break would end the quoted string and make the whole
      // file unreadable at the next start.
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '$':
        // "${" would read back as the start of an interpolation.
        out += (i + 1 < text.size() && text[i + 1] == '{') ? "$$" : "$";
        break;
      default: out += c;
    }
  }
  return out;
}

namespace {

std::optional<std::string> EscapeOpt(const std::optional<std::string>& s) {
  // An absent field stays absent, so it is also left out of the stored block.
  if (!s) return std::nullopt;
  return EscapeInvalidHCLCharacters(*s);
}

std::string Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// The ID comes from the block label. err keeps the first failure, and every later read is skipped,
// so the error names the first bad key.
Result<clusterInfoV1> clusterInfoV1::Decode(const std::string& label, const hcl::Node& body) {
  clusterInfoV1 c;
  c.ID = label;
  Error err;
  auto str = [&](const char* key, std::string& out) {
    if (!err) err = hcl::GetString(body, key, out);
  };
  auto boolean = [&](const char* key, bool& out) {
    if (!err) err = hcl::GetBool(body, key, out);
  };
  str("name", c.Name);
  str("description", c.Description);
  str("hostname", c.Hostname);
  if (!err) err = hcl::GetInt(body, "port", c.Port);
  str("profile", c.Profile);
  boolean("websocket", c.WebSocket);
  boolean("websocketSSL", c.WebSocketSSL);
  boolean("kerberosAutologin", c.KerberosAutoLogin);
  // The required fields are settled before the optional sub-blocks are looked at.
  if (err) return Fail(err);

  // The outer check catches an error reading the key; the inner one asks whether the block is
  // there at all, and Monitoring stays unset when it is not.
  auto mon = hcl::GetObject(body, "monitoring");
  if (!mon) return Fail(mon.error());
  if (*mon) {
    const hcl::Node& m = **mon;
    HCLMonitoringInfo h;
    if (!err) err = hcl::GetBool(m, "isLocal", h.IsLocal);
    if (!err) err = hcl::GetBool(m, "reuseCredentials", h.ReuseCredentials);
    if (!err) err = hcl::GetString(m, "monitoringDatabaseName", h.MonitoringDatabaseName);
    if (!err) err = hcl::GetOptString(m, "monitoringClusterName", h.MonitoringClusterName);
    if (!err) err = hcl::GetOptInt(m, "port", h.Port);
    if (!err) err = hcl::GetOptString(m, "hostname", h.Hostname);
    if (!err) err = hcl::GetOptString(m, "username", h.Username);
    if (!err) err = hcl::GetOptString(m, "password", h.Password);
    if (err) return Fail(err);
    c.Monitoring = std::move(h);
  }

  // A samlConfig block, when present, must hold both of its keys.
  auto saml = hcl::GetObject(body, "samlConfig");
  if (!saml) return Fail(saml.error());
  if (*saml) {
    samlConfig s;
    if (!err) err = hcl::GetString(**saml, "samlAssertionAudience", s.SAMLAssertionAudience);
    if (!err) err = hcl::GetString(**saml, "samlIdpMetadaUrl", s.SAMLIdpMetadaURL);
    if (err) return Fail(err);
    c.SAMLConfig = std::move(s);
  }
  return c;
}

hcl::WItem clusterInfoV1::Encode() const {
  // The ID becomes the block label, which is where Decode reads it back from.
  hcl::WItem block{.key = "cluster", .block = true, .label = ID};
  auto line = [&](std::string key, std::string value) {
    block.items.push_back(hcl::WItem{.key = std::move(key), .value = std::move(value)});
  };
  // Texts go in as given; the header requires them to be escaped already, which ToStored does.
  line("name", hcl::QuoteRaw(Name));
  line("description", hcl::QuoteRaw(Description));
  line("hostname", hcl::QuoteRaw(Hostname));
  // The port and the bools are written as bare literals rather than quoted strings.
  line("port", std::to_string(Port));
  line("profile", hcl::QuoteRaw(Profile));
  line("websocket", Bool(WebSocket));
  line("websocketSSL", Bool(WebSocketSSL));
  line("kerberosAutologin", Bool(KerberosAutoLogin));
  if (Monitoring) {
    hcl::WItem m{.key = "monitoring", .block = true};
    auto mline = [&](std::string key, std::string value) {
      m.items.push_back(hcl::WItem{.key = std::move(key), .value = std::move(value)});
    };
    mline("isLocal", Bool(Monitoring->IsLocal));
    mline("reuseCredentials", Bool(Monitoring->ReuseCredentials));
    mline("monitoringDatabaseName", hcl::QuoteRaw(Monitoring->MonitoringDatabaseName));
    // Optional monitoring fields are left out entirely when absent, which matches the optional
    // reads in Decode.
    if (Monitoring->MonitoringClusterName)
      mline("monitoringClusterName", hcl::QuoteRaw(*Monitoring->MonitoringClusterName));
    if (Monitoring->Port) mline("port", std::to_string(*Monitoring->Port));
    if (Monitoring->Hostname) mline("hostname", hcl::QuoteRaw(*Monitoring->Hostname));
    if (Monitoring->Username) mline("username", hcl::QuoteRaw(*Monitoring->Username));
    if (Monitoring->Password) mline("password", hcl::QuoteRaw(*Monitoring->Password));
    block.items.push_back(std::move(m));
  }
  if (SAMLConfig) {
    hcl::WItem s{.key = "samlConfig", .block = true};
    s.items.push_back({.key = "samlAssertionAudience", .value = hcl::QuoteRaw(SAMLConfig->SAMLAssertionAudience)});
    s.items.push_back({.key = "samlIdpMetadaUrl", .value = hcl::QuoteRaw(SAMLConfig->SAMLIdpMetadaURL)});
    block.items.push_back(std::move(s));
  }
  return block;
}

ClusterInfo FromStored(const clusterInfoV1& s) {
  ClusterInfo c;
  c.ID = s.ID;
  c.Name = s.Name;
  c.Description = s.Description;
  c.Hostname = s.Hostname;
  c.Port = s.Port;
  c.Profile = s.Profile;
  c.WebSocket = s.WebSocket;
  c.WebSocketSSL = s.WebSocketSSL;
  c.KerberosAutoLogin = s.KerberosAutoLogin;
  if (s.Monitoring) {
    const auto& h = *s.Monitoring;
    auto m = std::make_shared<MonitoringInfo>();
    m->IsLocal = h.IsLocal;
    m->ReuseCredentials = h.ReuseCredentials;
    m->MonitoringDatabaseName = h.MonitoringDatabaseName;
    // A stored block without monitoringClusterName gets DefaultMonitoringClusterName, so loading a
    // record and saving it again adds that key to the file.
    m->MonitoringClusterName = h.MonitoringClusterName ? h.MonitoringClusterName
                                                       : std::optional<std::string>(DefaultMonitoringClusterName);
    m->Port = h.Port;
    m->Hostname = h.Hostname;
    m->Username = h.Username;
    m->Password = h.Password;
    // The monitoring part is built once and then held as a shared const object, which copies of
    // the record share.
    c.Monitoring = std::move(m);
  }
  if (s.SAMLConfig) {
    // SAMLEnabled follows only from the block's presence; without the block the record keeps false
    // and empty SAML texts.
    c.SAMLEnabled = true;
    c.SAMLAssertionAudience = s.SAMLConfig->SAMLAssertionAudience;
    c.SAMLIdpMetadaURL = s.SAMLConfig->SAMLIdpMetadaURL;
  }
  return c;
}

clusterInfoV1 ToStored(const ClusterInfo& c) {
  clusterInfoV1 s;
  // The ID is escaped as well, even though it is written as the block label.
  s.ID = EscapeInvalidHCLCharacters(c.ID);
  s.Name = EscapeInvalidHCLCharacters(c.Name);
  s.Description = EscapeInvalidHCLCharacters(c.Description);
  s.Hostname = EscapeInvalidHCLCharacters(c.Hostname);
  s.Port = c.Port;
  s.Profile = EscapeInvalidHCLCharacters(c.Profile);
  s.WebSocket = c.WebSocket;
  s.WebSocketSSL = c.WebSocketSSL;
  s.KerberosAutoLogin = c.KerberosAutoLogin;
  if (c.Monitoring) {
    const auto& m = *c.Monitoring;
    HCLMonitoringInfo h;
    h.IsLocal = m.IsLocal;
    h.ReuseCredentials = m.ReuseCredentials;
    h.MonitoringDatabaseName = EscapeInvalidHCLCharacters(m.MonitoringDatabaseName);
    h.MonitoringClusterName = EscapeOpt(m.MonitoringClusterName);
    h.Port = m.Port;
    h.Hostname = EscapeOpt(m.Hostname);
    h.Username = EscapeOpt(m.Username);
    h.Password = EscapeOpt(m.Password);
    s.Monitoring = std::move(h);
  }
  // A record with SAML disabled writes no samlConfig block, so its SAML texts are not saved.
  if (c.SAMLEnabled) {
    s.SAMLConfig = samlConfig{EscapeInvalidHCLCharacters(c.SAMLAssertionAudience),
                              EscapeInvalidHCLCharacters(c.SAMLIdpMetadaURL)};
  }
  return s;
}

}  // namespace pavlet::config
