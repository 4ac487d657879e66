// The opener's address check: which addresses may reach the desktop's
// default handler.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/facilities/opener/opener.hpp"

using corlune::shell::facilities::refuse_open_target;

TEST(OpenerSchemes, OnlyWebMailAndPhoneAddressesPass) {
  // Addresses that must pass: the case of the scheme does not matter, and a query, fragment, port
  // or mail subject does not change the outcome.
  const std::vector<std::string> allowed = {
      "https://books.tarnwick.example/login",
      "http://localhost:3000/",
      "https://example.com/a/b?c=d#e",
      "HTTPS://EXAMPLE.COM/",
      "Http://example.com",
      "mailto:someone@example.com",
      "mailto:someone@example.com?subject=Hello%20there",
      "tel:+15551234567",
      "TEL:+44-20-7946-0000",
  };
  for (const auto& url : allowed) {
    auto refused = refuse_open_target(url);
    // nullopt means the address may be opened; when it is refused, value_or prints the refusal
    // text beside the address.
    EXPECT_FALSE(refused.has_value()) << url << ": " << refused.value_or("");
  }

  // Refused are other schemes, scheme-less names and paths, a leading dash or space, a bare or
  // hostless scheme, look-alike schemes and an embedded NUL; the explicit length keeps the bytes
  // after the NUL, which a C-string constructor would drop.
  const std::vector<std::string> refused = {
      "file:///etc/passwd",
      "FILE:///home",
      "javascript:alert(1)",
      "data:text/html,<b>x</b>",
      "ftp://example.com/",
      "smb://host/share",
      "sftp://host/",
      "corlune://localhost/index.html",
      "x-scheme-handler:anything",
      "vbscript:x",
      "about:blank",
      "",
      "example.com",
      "/usr/bin/xterm",
      "-https://example.com",
      " https://example.com",
      "https",
      "https:",
      "https://",
      "http:example.com",
      "https:///path-only",
      "httpx://example.com",
      "https+file://example.com",
      std::string("https://example.com\0file:///etc/passwd", 39),
  };
  for (const auto& url : refused) {
    auto text = refuse_open_target(url);
    ASSERT_TRUE(text.has_value()) << url;
    // rfind from position 0 is a prefix test: each refusal text must start with this phrase.
    EXPECT_EQ(text->rfind("refused to open `", 0), 0u) << *text;
  }
}
