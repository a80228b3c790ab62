// The index page's template language, small and context-aware.
//
// Actions:
//   {{.Field}}   one of JsAllowClusterMutations, JsRootRedirect,
//                JsDisableUpgradeNotifications, JsManagedService, JsBaseURL
//   {{range $key, $value := .GlobalParams}} ... {{end}}
//                repeats its body for each pair of the map, keys in ascending
//                byte order; inside, {{$key}} and {{$value}} (any names) insert
//                the pair
//   {{/* ... */}}  a comment
//
// Parse() reads the template once into a small program. While it reads, it
// follows the HTML around each action and fixes how the value will be
// escaped there:
//   - in text and in a quoted attribute value: HTML escaping (& < > " ' as
//     character references);
//   - inside a quoted string of a script element: script-string escaping
//     (backslash, both quotes, < > &, control characters, U+2028 and U+2029
//     become \\ \" \' or \uXXXX), so that no value can end the string or
//     the element and the script reads back exactly the value given;
//   - in script code outside strings: booleans as bare true/false, a map key
//     as it is (it must be a script identifier), a text as a quoted string.
// An action anywhere else (a tag name, an unquoted attribute, a comment, a
// style element, a script comment or template literal) is a parse error, as
// is a range whose body does not end in the context where it began. Invalid
// UTF-8 in a value becomes U+FFFD. Ordinary path characters (letters, digits,
// / - _ . ~ : ?) are never changed.
//
// Errors: Parse() names the template, line and column ("template:
// index.html:3:14: ..."); Render() fails only for a map key that cannot stand
// in script code. An IndexTemplate is immutable; Render may run on any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/errors/errors.h"

namespace pavlet::server {

// The values handed to the index template.
struct IndexData {
  bool JsAllowClusterMutations = false;
  std::string JsRootRedirect;
  bool JsDisableUpgradeNotifications = false;
  bool JsManagedService = false;
  std::string JsBaseURL;
  std::map<std::string, std::string> GlobalParams;
};

class IndexTemplate {
 public:
  static Result<IndexTemplate> Parse(std::string_view name, std::string_view text);

  Result<std::string> Render(const IndexData& data) const;

  enum class Field {
    kAllowClusterMutations,
    kRootRedirect,
    kDisableUpgradeNotifications,
    kManagedService,
    kBaseURL
  };
  enum class Escape { kHTML, kScriptString, kScriptCode };
  enum class Op { kText, kField, kKey, kValue, kRange };
  struct Node {
    Op op = Op::kText;
    std::string text;        // kText
    Field field{};           // kField
    Escape escape{};         // kField, kKey, kValue
    std::vector<Node> body;  // kRange
  };

 private:
  explicit IndexTemplate(std::vector<Node> program) : program_(std::move(program)) {}
  std::vector<Node> program_;
};

// The escapers, exposed for tests and for handlers that build markup.
std::string HTMLEscape(std::string_view s);
std::string ScriptStringEscape(std::string_view s);

}  // namespace pavlet::server
