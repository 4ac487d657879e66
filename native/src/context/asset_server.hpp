#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/embedded_assets.hpp"
#include "context/shell_config.hpp"

namespace corlune::context {

// One request of a webview on the app scheme.
struct AssetRequest {
  std::string_view url;          // the request's address as the engine gives it
  std::string_view webview_url;  // the address the webview was created with
};

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::vector<std::uint8_t> body;

  // The first header of that name (exact case), or nullptr.
  const std::string* header(std::string_view name) const;
};

// Fresh random 64-bit numbers for nonce sources.
using NonceSource = std::function<std::uint64_t()>;
std::uint64_t random_nonce();

// Placeholders a page may hold for per-response nonces.
inline constexpr std::string_view kScriptNoncePlaceholder = "__CORLUNE_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__CORLUNE_STYLE_NONCE__";

// Answers one app-scheme request from the asset table: the file or the index
// page, its content type, the CORS header and, for HTML, the page security
// policy with the table's hash sources. Pure apart from the nonces.
AssetResponse serve_embedded_asset(const AssetSource& assets, const SecuritySettings& security,
                                   const AssetRequest& request);
AssetResponse serve_embedded_asset(const AssetSource& assets, const SecuritySettings& security,
                                   const AssetRequest& request, const NonceSource& nonces,
                                   std::string_view app_origin);

// The Access-Control-Allow-Origin value for a webview created with `url`.
std::string allow_origin_for(std::string_view webview_url);

// Content type from the requested path and the body (sniffing first, unless
// the path ends in ".svg", then the suffix).
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> body);

}  // namespace corlune::context
