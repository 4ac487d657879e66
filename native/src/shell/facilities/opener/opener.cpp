/*
 * Checks an address before the desktop's default handler gets it, and wraps GIO's asynchronous
 * launch as a UriLauncher. refuse_open_target reads the scheme by hand and compares it,
 * lowercased, against four allowed schemes. It then parses the whole text with GLib's URI parser
 * and demands a host for web addresses. The launcher heap-allocates its completion callback, which
 * the GIO callback takes back and runs once with nothing or an error text naming the address.
 */
#include "shell/facilities/opener/opener.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <memory>

namespace corlune::shell::facilities {

namespace {

// ASCII only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string> refuse_open_target(std::string_view url) {
  const std::string shown(url.substr(0, url.find('\0')));
  auto refuse = [&](const std::string& why) -> std::optional<std::string> {
    return "refused to open `" + shown + "`: " + why;
  };
  if (url.find('\0') != std::string_view::npos) return refuse("the address contains a NUL character");
  // A scheme is ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) followed by ":".
  std::string scheme;
  size_t i = 0;
  for (; i < url.size() && url[i] != ':'; ++i) {
    const char c = url[i];
    const bool ok = is_alpha(c) || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) break;
    scheme.push_back(lower(c));
  }
  static constexpr std::array<std::string_view, 4> kAllowed = {"http", "https", "mailto", "tel"};
  // A scan that stopped on a bad character (as in "ht tp:"), or ran out without a ':', leaves
  // url[i] not ':' and is refused.
  const bool allowed_scheme =
      i < url.size() && url[i] == ':' && !scheme.empty() &&
      std::find(kAllowed.begin(), kAllowed.end(), scheme) != kAllowed.end();
  if (!allowed_scheme) return refuse("only http, https, mailto and tel addresses may be opened");

  // A NUL-terminated copy for the C parser; the NUL check above guarantees it holds the whole
  // address.
  const std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return refuse("it is not a valid address");
  const char* host = g_uri_get_host(uri);
  const bool has_host = host && *host;
  g_uri_unref(uri);
  // "http:foo" passes the scheme check but has no host. mailto and tel addresses need none.
  if ((scheme == "http" || scheme == "https") && !has_host) return refuse("a web address needs a host");
  return std::nullopt;
}

UriLauncher default_uri_launcher() {
  return [](const std::string& uri, std::function<void(std::optional<std::string>)> done) {
    using Done = std::function<void(std::optional<std::string>)>;
    // GIO's own texts ("Operation not supported") do not say what failed.
    auto* cb = new Done([uri, done = std::move(done)](std::optional<std::string> error) {
      if (error) error = "failed to open `" + uri + "`: " + *error;
      done(std::move(error));
    });
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Done> cb(static_cast<Done*>(data));
          GError* err = nullptr;
          if (g_app_info_launch_default_for_uri_finish(res, &err)) {
            (*cb)(std::nullopt);
          } else {
            // Falls back to a fixed text when GIO reports failure without an error.
            std::string text = err ? err->message : "failed to open the address";
            if (err) g_error_free(err);
            (*cb)(std::move(text));
          }
        },
        cb);
  };
}

}  // namespace corlune::shell::facilities
