#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/facilities/updater/error.hpp"

namespace corlune::shell::updater {

// The self-updater's product token, sent with both requests.
std::string user_agent();

// What a page may add to the requests of its own check (the facility's page
// commands): extra headers and an overall time limit. The program's own
// commands use neither.
struct RequestOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  long timeout_ms = 0;  // 0: none
};

// The largest release manifest body that is read.
inline constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;

// Final status of a check request and, for 2xx answers, the whole body.
struct HttpAnswer {
  long status = 0;
  std::string body;
};

// GET `url` with `Accept: <accept>`. No answer at all, or a body that breaks
// off, gives the HTTP client's text ending in " for url (<url>)".
Result<HttpAnswer> http_get(const std::string& url, std::string_view accept,
                            const RequestOptions& options = {});

// Called once per received piece, before it is stored.
using ChunkCallback =
    std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> content_length)>;

// Called with each received piece once it is written, in order.
using StoredCallback = std::function<void(std::string_view piece)>;

// GET `url` as application/octet-stream and write the body to `fd`.
Status http_download(const std::string& url, int fd, const ChunkCallback& on_chunk,
                     const RequestOptions& options = {}, const StoredCallback& on_stored = {});

// The first Content-Length of a response: an unsigned decimal that fits in
// 64 bits, a leading '+' allowed; anything else gives nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// "404 Not Found"; "<unknown status code>" for codes without a phrase.
std::string status_line_text(long code);

}  // namespace corlune::shell::updater
