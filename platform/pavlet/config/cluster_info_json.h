// The JSON form of the cluster record, as the API sends and receives it.
//
// Writing: every field of ClusterInfo and MonitoringInfo in declaration
// order, none left out; an absent monitoring part or optional value is null.
// The SAML audience and metadata URL are never written.
//
// Reading: the first JSON value of the text is decoded and anything after it
// is ignored (a body may carry trailing bytes). Object keys match a field's
// JSON name exactly, or else without regard to ASCII letter case; keys that
// name no field are ignored, as are their values; a missing key, or null for
// a field that cannot be absent, leaves the field empty. Text that is not
// valid UTF-8 has each bad byte replaced by U+FFFD. The SAML audience and
// metadata URL are never read.
//
// Errors (the message is meant for the client):
//   - nothing but white space: "EOF";
//   - the text ends inside the value: "unexpected EOF";
//   - malformed JSON: the parser's reason and the byte offset;
//   - a value of the wrong type for a field, a fraction or an out-of-range
//     number for an integer: "cannot unmarshal string into ClusterInfo.port
//     of type int64" and the like.
// Stateless functions; safe from any thread.
#pragma once

#include <string_view>

#include "platform/io/output/json.h"
#include "platform/pavlet/config/cluster_info.h"
#include "platform/util/errors/errors.h"

namespace pavlet::config {

void WriteClusterJSON(output::JsonWriter& w, const ClusterInfo& info);

Result<ClusterInfo> DecodeClusterJSON(std::string_view text);

}  // namespace pavlet::config
