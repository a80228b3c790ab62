// The cluster record: its JSON form (ClusterInfo, held in memory and sent to
// the browser) and its stored form (clusterInfoV1, one block of the state
// file), the validation every record passes before it is accepted, and the
// escaping of text written to the state file.
//
// Records are plain values. The monitoring part is a separately held,
// immutable object that copies of a record share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/util/errors/errors.h"
#include "platform/util/hcl/hcl.h"

namespace pavlet::config {

using ClusterProfile = std::string;

inline constexpr std::size_t IDMaxLength = 64;
inline constexpr std::size_t NameMaxLength = 40;
inline constexpr std::size_t DescriptionMaxLength = 100;
inline constexpr std::size_t ProfileMaxLength = 20;

inline constexpr const char* DefaultMonitoringClusterName = "zorbel_cluster";

struct MonitoringInfo {
  bool IsLocal = false;
  bool ReuseCredentials = false;
  std::string MonitoringDatabaseName;
  std::optional<std::string> MonitoringClusterName;
  std::optional<std::int64_t> Port;
  std::optional<std::string> Hostname;
  std::optional<std::string> Username;
  std::optional<std::string> Password;

  bool operator==(const MonitoringInfo&) const = default;
};

struct ClusterInfo {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Hostname;
  std::int64_t Port = 0;
  ClusterProfile Profile;
  bool WebSocket = false;
  bool WebSocketSSL = false;
  bool KerberosAutoLogin = false;
  std::shared_ptr<const MonitoringInfo> Monitoring;  // null when absent
  bool SAMLEnabled = false;
  std::string SAMLAssertionAudience;  // never in JSON
  std::string SAMLIdpMetadaURL;       // never in JSON

  // The first rule that fails, as an error; no error when acceptable.
  Error Validate() const;
};

// Field-wise equality, comparing monitoring parts by value.
bool SameCluster(const ClusterInfo& a, const ClusterInfo& b);

// Prepares text for a quoted string in the state file: "\" doubled first,
// then "\"" escaped; line breaks become \n and \r and "${" becomes "$${", so
// that every text reads back unchanged.
std::string EscapeInvalidHCLCharacters(std::string_view text);

// The stored form, one "cluster" block of the state file.
struct HCLMonitoringInfo {
  bool IsLocal = false;
  bool ReuseCredentials = false;
  std::string MonitoringDatabaseName;
  std::optional<std::string> MonitoringClusterName;
  std::optional<std::int64_t> Port;
  std::optional<std::string> Hostname;
  std::optional<std::string> Username;
  std::optional<std::string> Password;
};

struct samlConfig {
  std::string SAMLAssertionAudience;  // "samlAssertionAudience"
  std::string SAMLIdpMetadaURL;       // "samlIdpMetadaUrl"
};

struct clusterInfoV1 {
  std::string ID;  // the block label
  std::string Name;
  std::string Description;
  std::string Hostname;
  std::int64_t Port = 0;
  std::string Profile;
  bool WebSocket = false;
  bool WebSocketSSL = false;
  bool KerberosAutoLogin = false;  // "kerberosAutologin"
  std::optional<HCLMonitoringInfo> Monitoring;
  std::optional<samlConfig> SAMLConfig;

  // Reads one block's body (the label is given separately).
  static Result<clusterInfoV1> Decode(const std::string& label, const hcl::Node& body);
  // The block for the HCL writer; texts must already be escaped.
  hcl::WItem Encode() const;
};

// Stored form to record: fills the default monitoring cluster name and
// derives SAMLEnabled from the presence of the samlConfig block. Does not
// validate.
ClusterInfo FromStored(const clusterInfoV1& stored);
// Record to stored form, with every text escaped. The record is unchanged.
clusterInfoV1 ToStored(const ClusterInfo& info);

}  // namespace pavlet::config
