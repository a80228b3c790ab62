/*
 * Keeps an ordered list of distinct, non-empty secrets. Mask rewrites the text once for each
 * secret, so every pass works on the output of the passes before it.
 */
#include "platform/io/sensitive_data_filter.h"

#include <algorithm>

namespace pavlet::io {

void SensitiveDataFilter::Add(std::string_view secret) {
  if (secret.empty()) return;
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.emplace_back(secret);
}

std::string SensitiveDataFilter::Mask(std::string text) const {
  for (const std::string& secret : secrets_) {
    std::size_t at = text.find(secret);
    if (at == std::string::npos) continue;
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    // Each search resumes just past the replaced match, so matches never overlap. For example,
    // with the secret "aa", the text "aaa" becomes "*****a".
    for (; at != std::string::npos; at = text.find(secret, from)) {
      out.append(text, from, at - from);
      out += kMask;
      from = at + secret.size();
    }
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}

}  // namespace pavlet::io
