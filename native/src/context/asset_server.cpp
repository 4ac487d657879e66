/*
 * Answers webview requests on the app scheme from a packaged asset table. serve_embedded_asset
 * turns the request address into an asset key and tries that key, then its ".html" and
 * "/index.html" forms, then the root index. For HTML pages it rebuilds the configured security
 * policy from the table's hash sources and per-response nonces. content_type_for chooses the
 * Content-Type by sniffing the body's first bytes and otherwise by the path's suffix. The
 * five-argument overload takes the nonce source and the origin as arguments; the three-argument
 * one passes libsodium randomness and the build's wrapper origin.
 */
#include "context/asset_server.hpp"

#include <array>

#include <sodium.h>

#include "context/page_policy.hpp"
#include "context/text_util.hpp"
#include "context/url.hpp"
#include "corlune/build_settings.hpp"

namespace corlune::context {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Uppercases ASCII only, so the signature test ignores case for a to z and compares every other
// byte as it is.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The HTML openings of the MIME sniffing standard, each followed by a space
// or '>'.
constexpr std::array<std::string_view, 17> kHtmlSignatures = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",   "<DIV",  "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR",   "<P",    "<!--"};

struct BinarySignature {
  std::string_view bytes;
  std::string_view type;
};

constexpr std::array<BinarySignature, 6> kBinarySignatures = {{
    {std::string_view("\x89PNG\r\n\x1A\n", 8), "image/png"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {"%PDF-", "application/pdf"},
}};

// Binary signatures are tested against the very first bytes, in table order, before any whitespace
// is skipped. Only the HTML test skips leading tab, LF, FF, CR and space.
std::optional<std::string_view> sniff(std::span<const std::uint8_t> body) {
  std::string_view b(reinterpret_cast<const char*>(body.data()), body.size());
  for (const auto& sig : kBinarySignatures) {
    if (b.substr(0, sig.bytes.size()) == sig.bytes) return sig.type;
  }
  // WebP needs at least 14 bytes, with "RIFF" at offset 0 and "WEBPVP" at offset 8; the four bytes
  // between them are not checked.
  if (b.size() >= 14 && b.substr(0, 4) == "RIFF" && b.substr(8, 6) == "WEBPVP") return "image/webp";
  std::size_t i = 0;
  while (i < b.size() && (b[i] == 0x09 || b[i] == 0x0A || b[i] == 0x0C || b[i] == 0x0D || b[i] == 0x20))
    ++i;
  std::string_view rest = b.substr(i);
  for (std::string_view sig : kHtmlSignatures) {
    // The body must be longer than the signature so that the byte after it exists. For example,
    // "<p>" (3 bytes) passes against the two-byte "<P", matches without regard to case, and its
    // '>' gives text/html, while a body of just "<p" gives nothing.
    if (rest.size() <= sig.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < sig.size() && same; ++k) same = upper(rest[k]) == sig[k];
    if (same && (rest[sig.size()] == ' ' || rest[sig.size()] == '>')) return "text/html";
  }
  return std::nullopt;
}

// The suffix is whatever follows the last '.', compared with case. No dot, an unlisted suffix such
// as "png", or a dot in a directory name ("v1.2/x" gives "2/x") all end in text/html.
std::string_view type_by_suffix(std::string_view path) {
  std::size_t dot = path.rfind('.');
  std::string_view suffix = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (suffix == "html") return "text/html";
  if (suffix == "js") return "text/javascript";
  if (suffix == "css") return "text/css";
  if (suffix == "json") return "application/json";
  if (suffix == "svg") return "image/svg+xml";
  return "text/html";
}

// A bool locks every directive when it is true. A name list locks only the directives it names, so
// {"style-src"} still lets script-src change.
bool may_change(const PolicyModification& modification, std::string_view directive) {
  if (const bool* locked = std::get_if<bool>(&modification)) return !*locked;
  const auto& names = std::get<std::vector<std::string>>(modification);
  for (const auto& n : names) {
    if (n == directive) return false;
  }
  return true;
}

}  // namespace

const std::string* AssetResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::uint64_t random_nonce() {
  std::uint64_t n = 0;
  randombytes_buf(&n, sizeof n);
  return n;
}

// An address that does not parse gets the literal origin "null".
std::string allow_origin_for(std::string_view webview_url) {
  auto url = parse_url(webview_url);
  return url ? url->origin() : std::string("null");
}

std::string content_type_for(std::string_view path, std::span<const std::uint8_t> body) {
  // SVG skips sniffing, so an SVG file that opens like HTML markup is still typed by its suffix.
  if (!ends_with(path, ".svg")) {
    if (auto sniffed = sniff(body); sniffed && *sniffed != "text/plain") return std::string(*sniffed);
  }
  return std::string(type_by_suffix(path));
}

AssetResponse serve_embedded_asset(const AssetSource& assets, const SecuritySettings& security,
                                   const AssetRequest& request) {
  return serve_embedded_asset(assets, security, request, random_nonce, settings::kWrapperOrigin);
}

AssetResponse serve_embedded_asset(const AssetSource& assets, const SecuritySettings& security,
                                   const AssetRequest& request, const NonceSource& nonces,
                                   std::string_view app_origin) {
  std::string_view address = request.url.substr(0, request.url.find_first_of("?#"));
  std::string_view raw_path;
  if (address.size() > app_origin.size() && address.substr(0, app_origin.size()) == app_origin)
    raw_path = address.substr(app_origin.size());
  if (!raw_path.empty() && raw_path.back() == '/') raw_path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(raw_path));
  std::string path = decoded.empty() ? std::string("index.html")
                     : decoded.front() == '/' ? decoded.substr(1)
                                              : decoded;

  // Extra headers go first. AssetResponse::header returns the first match, so a configured header
  // hides any header of the same name added below.
  AssetResponse response;
  if (security.extra_headers) {
    for (const auto& h : *security.extra_headers) response.headers.push_back(h);
  }
  response.headers.emplace_back("Access-Control-Allow-Origin", allow_origin_for(request.webview_url));

  const std::string requested_key = to_asset_key(path);
  // For "docs" the candidates are "/docs", "/docs.html", "/docs/index.html" and then
  // "/index.html". The first key that reads wins, so an unknown path is answered with the root
  // index page.
  const std::array<std::string, 4> candidates = {requested_key, to_asset_key(path + ".html"),
                                                 to_asset_key(path + "/index.html"), "/index.html"};
  // served points into candidates, which lives until the return. It also tells type_path whether
  // the requested key itself was found.
  const std::string* served = nullptr;
  std::optional<std::vector<std::uint8_t>> body;
  for (const auto& key : candidates) {
    body = assets.read_embedded_asset(key);
    if (body) {
      served = &key;
      break;
    }
  }
  // Reached only when even "/index.html" cannot be read. The answer is a 500 with a plain-text
  // body that names the path.
  if (!served) {
    response.status = 500;
    response.headers.emplace_back("Content-Type", "text/plain");
    std::string text = "asset not found: " + path;
    response.body.assign(text.begin(), text.end());
    return response;
  }

  std::optional<std::string> policy_text;
  // HTML handling is chosen by the served key's suffix, not by sniffing. The utf8_lossy page text
  // replaces the body even when no policy is configured.
  if (ends_with(*served, ".html")) {
    std::string page =
        utf8_lossy(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (security.csp) {
      PagePolicy policy = PagePolicy::parse(*security.csp);
      std::vector<std::string_view> scripts;
      std::vector<std::string_view> styles;
      // Hash sources are looked up under the served key, so a fallback to "/index.html" gets that
      // page's hashes. Each source goes to the script list or the style list by its kind.
      auto sources = assets.policy_hash_sources(*served);
      for (const auto& s : sources) (s.kind == HashKind::Script ? scripts : styles).push_back(s.source);
      // page is passed to add_policy_sources together with the placeholder and the nonce source.
      // It is copied back into the body only after both calls, so what those calls leave in it is
      // what gets sent.
      if (may_change(security.policy_modification, "script-src"))
        add_policy_sources(policy, page, "script-src", kScriptNoncePlaceholder, scripts, nonces);
      if (may_change(security.policy_modification, "style-src"))
        add_policy_sources(policy, page, "style-src", kStyleNoncePlaceholder, styles, nonces);
      policy_text = policy.write();
    }
    body->assign(page.begin(), page.end());
  }

  // The type follows the requested path only when that path's own file was
  // served; a fallback answer is typed by the file it actually carries, so a
  // missing "/x.svg" is not sent as an SVG image.
  std::string_view type_path = *served == requested_key ? std::string_view(path)
                                                        : std::string_view(*served);
  // Content-Type comes after the CORS header and before the policy header.
  response.headers.emplace_back("Content-Type", content_type_for(type_path, *body));
  if (policy_text) response.headers.emplace_back("Content-Security-Policy", std::move(*policy_text));
  response.body = std::move(*body);
  return response;
}

}  // namespace corlune::context
