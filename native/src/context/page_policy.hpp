#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/asset_server.hpp"

namespace corlune::context {

// A page security policy as directives in order, each with its sources.
struct PagePolicy {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;

  static PagePolicy parse(std::string_view text);
  std::string write() const;
  std::vector<std::string>* find(std::string_view name);
  const std::vector<std::string>* find(std::string_view name) const;
};

// Replaces each placeholder occurrence in `page` with a fresh nonce and adds
// 'self', the nonce sources and `sources` to the directive `name`.
void add_policy_sources(PagePolicy& policy, std::string& page, std::string_view name,
                        std::string_view placeholder, const std::vector<std::string_view>& sources,
                        const NonceSource& nonces);

}  // namespace corlune::context
