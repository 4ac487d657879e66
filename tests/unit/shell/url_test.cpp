#include <gtest/gtest.h>

#include "shell/api/window.hpp"

namespace corlune::shell {
namespace {

struct UrlCase {
  const char* url;
  const char* scheme;
  std::optional<std::string> host;
};

TEST(NavigationUrl, SchemeAndHostAsThePolicyNeedsThem) {
  const UrlCase cases[] = {
      {"HTTPS://LOCALHOST:8443/x", "https", "localhost"},
      {"http://[::1]:3000/", "http", "[::1]"},
      {"http://[FE80::1]/", "http", "[fe80::1]"},
      {"http://u:p@localhost/", "http", "localhost"},
      {"http://u:p@evil.test@localhost:80/", "http", "localhost"},
      {"data:text/html,x", "data", std::nullopt},
      {"about:blank", "about", std::nullopt},
      {"about:srcdoc", "about", std::nullopt},
      {"https://books.tarnwick.example.:443/", "https", "books.tarnwick.example."},
      {"https://a.b.example/p?q=http://x/#f", "https", "a.b.example"},
      {"https://host.example?x", "https", "host.example"},
      {"https://host.example#x", "https", "host.example"},
      {"corlune://localhost/index.html", "corlune", "localhost"},
      {"blob:https://x.example/uuid", "blob", std::nullopt},
      {"file:///etc/passwd", "file", std::nullopt},
      // Special schemes skip extra slashes, as the URL Standard says.
      {"https:///nohost", "https", "nohost"},
      {"https://", "https", std::nullopt},
      {"nonsense", "", std::nullopt},
      // Refused by the parser: the scheme stays, the host does not.
      {"https://ex%41mple.test/", "https", std::nullopt},
      // An internationalised host ("bücher" in UTF-8); the literal is split so
      // that the hex escape ends where the letter does.
      {"https://b\xC3\xBC" "cher.example/", "https", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ParsedUrl got = parse_navigation_url(c.url);
    EXPECT_EQ(got.scheme, c.scheme);
    EXPECT_EQ(got.host, c.host);
  }
}

}  // namespace
}  // namespace corlune::shell
