/*
 * Converts ClusterInfo to and from the JSON exchanged with the browser. WriteClusterJSON writes
 * every field except the two SAML texts, in a fixed order, with null for absent values.
 * DecodeClusterJSON parses one JSON value and applies each key it knows through a table of Field
 * setters. It tries an exact name match first and then a case-insensitive one, and skips keys it
 * does not know. Every setter follows the same rule: null keeps a required field as it was and
 * clears an optional one, while a wrong type fails with a message naming the field and the
 * expected type.
 */
#include "platform/pavlet/config/cluster_info_json.h"

#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "platform/util/errors/strings.h"

namespace pavlet::config {

namespace json = boost::json;

namespace {

// Writes the value, or null when it is absent.
template <class T>
void optionalString(output::JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

// All eight keys are written every time, with null for absent ones, so the browser always sees the
// same shape.
void writeMonitoring(output::JsonWriter& w, const MonitoringInfo& m) {
  w.BeginObject();
  w.Key("isLocal").Bool(m.IsLocal);
  w.Key("reuseCredentials").Bool(m.ReuseCredentials);
  w.Key("monitoringDatabaseName").String(m.MonitoringDatabaseName);
  w.Key("monitoringClusterName");
  optionalString(w, m.MonitoringClusterName);
  w.Key("port");
  if (m.Port) {
    w.Int(*m.Port);
  } else {
    w.Null();
  }
  w.Key("hostname");
  optionalString(w, m.Hostname);
  w.Key("username");
  optionalString(w, m.Username);
  w.Key("password");
  optionalString(w, m.Password);
  w.EndObject();
}

// Decoded text is kept valid UTF-8, so that what is stored and sent back is
// what a client sees: each byte outside a valid sequence becomes U+FFFD.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    // DecodeRune sets len to the bytes it used; U+FFFD with len 1 marks a byte that starts no
    // valid sequence. A real U+FFFD in the input is three bytes long and is copied unchanged, and
    // "b\xfe" becomes b followed by U+FFFD.
    char32_t r = DecodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Numbers are described together with their value, for example "number 1.5", so the message shows
// what was refused.
std::string describe(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64: return fmt::format("number {}", v.get_int64());
    case json::kind::uint64: return fmt::format("number {}", v.get_uint64());
    case json::kind::double_: return fmt::format("number {}", v.get_double());
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

// Worked: {"port":"80"} gives "cannot unmarshal string into ClusterInfo.port of type int64".
Error typeError(const json::value& v, std::string_view where, std::string_view type) {
  return Error::Plain(fmt::format("cannot unmarshal {} into {} of type {}", describe(v), where, type));
}

// null leaves a field that cannot be absent as it is.
Error setText(const json::value& v, std::string& out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, where, "string");
  out = validUTF8(v.get_string());
  return {};
}

// Only integer literals within range: a fraction or exponent is refused
// rather than silently truncated.
Error setInt(const json::value& v, std::int64_t& out, std::string_view where) {
  if (v.is_null()) return {};
  // 80.0 and 1e3 are parsed as doubles and fail here; a value beyond int64 is parsed as uint64 or
  // double and fails too.
  if (!v.is_int64()) return typeError(v, where, "int64");
  out = v.get_int64();
  return {};
}

Error setBool(const json::value& v, bool& out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return typeError(v, where, "bool");
  out = v.get_bool();
  return {};
}

// Unlike setText, null here empties the optional.
Error setOptText(const json::value& v, std::optional<std::string>& out, std::string_view where) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return typeError(v, where, "string");
  out = validUTF8(v.get_string());
  return {};
}

Error setOptInt(const json::value& v, std::optional<std::int64_t>& out, std::string_view where) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_int64()) return typeError(v, where, "int64");
  out = v.get_int64();
  return {};
}

// Pairs a JSON key with the function that stores its value into a T.
template <class T>
struct Field {
  std::string_view name;
  Error (*set)(const json::value&, T&, std::string_view where);
};

template <class T, std::size_t N>
Error decodeObject(const json::object& o, T& out, const Field<T> (&fields)[N], std::string_view type) {
  // Keys are applied in document order, so a key given twice ends with its last value, and a later
  // key that matches by case can overwrite an earlier exact one.
  for (const auto& kv : o) {
    std::string_view key = kv.key();
    const Field<T>* f = nullptr;
    // An exact match is tried before case folding; "port" and "PORT" both reach the port field.
    for (const Field<T>& c : fields) {
      if (c.name == key) {
        f = &c;
        break;
      }
    }
    if (f == nullptr) {
      for (const Field<T>& c : fields) {
        if (EqualFold(c.name, key)) {
          f = &c;
          break;
        }
      }
    }
    // Unknown keys are skipped rather than refused, and that includes the SAML texts, which have
    // no entry in the table.
    if (f == nullptr) continue;
    // Messages use the field's own spelling, whatever case the key had.
    std::string where = fmt::format("{}.{}", type, f->name);
    if (Error e = f->set(kv.value(), out, where)) return e;
  }
  return {};
}

const Field<MonitoringInfo> kMonitoringFields[] = {
    {"isLocal", [](const json::value& v, MonitoringInfo& m, std::string_view w) { return setBool(v, m.IsLocal, w); }},
    {"reuseCredentials",
     [](const json::value& v, MonitoringInfo& m, std::string_view w) { return setBool(v, m.ReuseCredentials, w); }},
    {"monitoringDatabaseName",
     [](const json::value& v, MonitoringInfo& m, std::string_view w) {
       return setText(v, m.MonitoringDatabaseName, w);
     }},
    {"monitoringClusterName",
     [](const json::value& v, MonitoringInfo& m, std::string_view w) {
       return setOptText(v, m.MonitoringClusterName, w);
     }},
    {"port", [](const json::value& v, MonitoringInfo& m, std::string_view w) { return setOptInt(v, m.Port, w); }},
    {"hostname",
     [](const json::value& v, MonitoringInfo& m, std::string_view w) { return setOptText(v, m.Hostname, w); }},
    {"username",
     [](const json::value& v, MonitoringInfo& m, std::string_view w) { return setOptText(v, m.Username, w); }},
    {"password",
     [](const json::value& v, MonitoringInfo& m, std::string_view w) { return setOptText(v, m.Password, w); }},
};

Error setMonitoring(const json::value& v, ClusterInfo& c, std::string_view where) {
  if (v.is_null()) {
    c.Monitoring.reset();
    return {};
  }
  // Any value other than null or an object, such as an array, is refused.
  if (!v.is_object()) return typeError(v, where, "MonitoringInfo");
  // The monitoring part is shared by copies of a record and never edited:
  // a repeated key builds a new one from the previous values.
  MonitoringInfo m = c.Monitoring ? *c.Monitoring : MonitoringInfo{};
  // On a failed decode the record keeps its previous monitoring part, because m is only a copy.
  if (Error e = decodeObject(v.get_object(), m, kMonitoringFields, "MonitoringInfo")) return e;
  c.Monitoring = std::make_shared<const MonitoringInfo>(std::move(m));
  return {};
}

// The JSON key is kerberosAutoLogin with a capital L, unlike kerberosAutologin in the stored
// block.
const Field<ClusterInfo> kClusterFields[] = {
    {"id", [](const json::value& v, ClusterInfo& c, std::string_view w) { return setText(v, c.ID, w); }},
    {"name", [](const json::value& v, ClusterInfo& c, std::string_view w) { return setText(v, c.Name, w); }},
    {"description",
     [](const json::value& v, ClusterInfo& c, std::string_view w) { return setText(v, c.Description, w); }},
    {"hostname", [](const json::value& v, ClusterInfo& c, std::string_view w) { return setText(v, c.Hostname, w); }},
    {"port", [](const json::value& v, ClusterInfo& c, std::string_view w) { return setInt(v, c.Port, w); }},
    {"profile", [](const json::value& v, ClusterInfo& c, std::string_view w) { return setText(v, c.Profile, w); }},
    {"websocket", [](const json::value& v, ClusterInfo& c, std::string_view w) { return setBool(v, c.WebSocket, w); }},
    {"websocketSSL",
     [](const json::value& v, ClusterInfo& c, std::string_view w) { return setBool(v, c.WebSocketSSL, w); }},
    {"kerberosAutoLogin",
     [](const json::value& v, ClusterInfo& c, std::string_view w) { return setBool(v, c.KerberosAutoLogin, w); }},
    {"monitoring", setMonitoring},
    {"samlEnabled",
     [](const json::value& v, ClusterInfo& c, std::string_view w) { return setBool(v, c.SAMLEnabled, w); }},
};

bool onlyWhiteSpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// The order of the calls below is the key order of the output object.
void WriteClusterJSON(output::JsonWriter& w, const ClusterInfo& info) {
  w.BeginObject();
  w.Key("id").String(info.ID);
  w.Key("name").String(info.Name);
  w.Key("description").String(info.Description);
  w.Key("hostname").String(info.Hostname);
  w.Key("port").Int(info.Port);
  w.Key("profile").String(info.Profile);
  w.Key("websocket").Bool(info.WebSocket);
  w.Key("websocketSSL").Bool(info.WebSocketSSL);
  w.Key("kerberosAutoLogin").Bool(info.KerberosAutoLogin);
  w.Key("monitoring");
  if (info.Monitoring) {
    writeMonitoring(w, *info.Monitoring);
  } else {
    w.Null();
  }
  w.Key("samlEnabled").Bool(info.SAMLEnabled);
  w.EndObject();
}

Result<ClusterInfo> DecodeClusterJSON(std::string_view text) {
  // Empty or blank input is reported as EOF before the parser sees it.
  if (onlyWhiteSpace(text)) return Fail(Error::Plain("EOF"));

  json::parse_options opts;
  // Nesting inside ignored keys is legal JSON; the bound only keeps the
  // parser's own stack finite (the body size is bounded by the server).
  opts.max_depth = 10000;
  // Bad bytes are replaced while decoding rather than refused.
  opts.allow_invalid_utf8 = true;
  json::stream_parser p(json::storage_ptr(), opts);
  boost::system::error_code ec;
  // write_some stops at the end of the first complete value.
  std::size_t used = p.write_some(text.data(), text.size(), ec);
  // A value such as a bare number 12 is only known to be complete at the end of the input, so
  // finish completes it; input that ends inside a value becomes "unexpected EOF".
  if (!ec && !p.done()) {
    p.finish(ec);
    if (ec == json::error::incomplete) return Fail(Error::Plain("unexpected EOF"));
  }
  if (ec) return Fail(Error::Plain(fmt::format("invalid JSON at offset {}: {}", used, ec.message())));
  json::value v = p.release();

  ClusterInfo info;
  // A JSON null decodes to a default record without error, and nothing here validates it.
  if (v.is_null()) return info;
  // Any top-level value other than null or an object, such as a string or an array, is refused.
  if (!v.is_object()) return Fail(typeError(v, "value", "ClusterInfo"));
  if (Error e = decodeObject(v.get_object(), info, kClusterFields, "ClusterInfo")) return Fail(e);
  return info;
}

}  // namespace pavlet::config
