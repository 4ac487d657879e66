/*
 * Runs HTTPS GET requests through libcurl's easy interface for the self-updater. http_get collects
 * a bounded body in memory, and http_download streams the body to a file descriptor. Both build a
 * header list and a handle whose header and write callbacks share one Transfer, which tracks the
 * final response's Content-Length, whether its status was 2xx and the first write error. After
 * curl_easy_perform, those flags decide between a status answer, an UpdaterError and success.
 */
#include "shell/facilities/updater/http.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "corlune/build_settings.hpp"

namespace corlune::shell::updater {
namespace {

// No overall time limit, but a connection that delivers nothing for this
// long is given up instead of pinning a worker thread forever; connecting,
// the TLS handshake included, gets the same limit.
constexpr long kStallSeconds = 30;
constexpr long kMaxRedirects = 10;

// call_once makes curl_global_init run once, before the first handle made on any thread.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// Per-request state shared by the callbacks.
struct Transfer {
  CURL* handle = nullptr;
  // Makes on_body read the response code only once, at the first body bytes.
  bool status_checked = false;
  bool refused_status = false;  // a non-2xx answer: its body is not read
  std::optional<std::uint64_t> content_length;
  // Only the first Content-Length of a response counts; later ones are ignored.
  bool content_length_seen = false;
  // Check request: the body in memory, up to max_body bytes. Download:
  // written to fd.
  std::string* body = nullptr;
  std::size_t max_body = 0;
  bool body_too_long = false;
  int fd = -1;
  const ChunkCallback* on_chunk = nullptr;
  const StoredCallback* on_stored = nullptr;
  int write_errno = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Header lines arrive with their CR LF, which is stripped from the end along with spaces and tabs.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Each response of a redirect chain starts with its status line; only the
  // final response's headers count.
  if (line.rfind("HTTP/", 0) == 0) {
    t->content_length.reset();
    t->content_length_seen = false;
    return size * n;
  }
  size_t colon = line.find(':');
  // Lines without a colon, such as the blank line ending the headers, are passed over.
  if (colon == std::string_view::npos || t->content_length_seen) return size * n;
  std::string_view name = line.substr(0, colon);
  if (name.size() == 14 && strncasecmp(name.data(), "content-length", 14) == 0) {
    t->content_length_seen = true;
    // A value that does not parse still counts as seen, leaving content_length empty for that
    // response.
    t->content_length = parse_content_length(trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->status_checked) {
    t->status_checked = true;
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!is_2xx(status)) t->refused_status = true;
  }
  // Returning a count other than len makes libcurl abort the transfer with a write error; every
  // refusal here returns 0.
  if (t->refused_status) return 0;
  if (t->body) {
    // A subtraction so the sum cannot overflow, since the body never exceeds max_body. With max
    // 10, body 8 and len 3, 3 > 2 refuses.
    if (len > t->max_body - t->body->size()) {
      t->body_too_long = true;
      return 0;
    }
    t->body->append(data, len);
    return len;
  }
  // on_chunk hears of bytes before they are written; on_stored hears of them only once all have
  // been written.
  if (t->on_chunk && *t->on_chunk) (*t->on_chunk)(len, t->content_length);
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(t->fd, data + done, len - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->write_errno = errno;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  if (t->on_stored && *t->on_stored) (*t->on_stored)(std::string_view(data, len));
  return len;
}

std::unique_ptr<CURL, EasyDeleter> make_handle(const std::string& url, Transfer* t,
                                               curl_slist* headers, const RequestOptions& options) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return h;
  CURL* c = h.get();
  t->handle = c;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->errbuf);
  // Keeps libcurl from using signals, as is needed when transfers run on threads other than the
  // main one.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Only TLS, also for redirects; the system's trust store, peer and host
  // name verified (libcurl's defaults, left as they are).
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // No proxy from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kStallSeconds);
  // A minimum of 1 byte per second over kStallSeconds aborts only a transfer that receives nothing
  // for 30 seconds.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Zero or less leaves no overall limit.
  if (options.timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t);
  return h;
}

std::unique_ptr<curl_slist, ListDeleter> make_headers(std::string_view accept,
                                                      const RequestOptions& options) {
  curl_slist* list = nullptr;
  list = curl_slist_append(list, ("Accept: " + std::string(accept)).c_str());
  list = curl_slist_append(list, ("User-Agent: " + user_agent()).c_str());
  // Caller headers follow Accept and User-Agent in the list.
  for (const auto& [name, value] : options.headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  return std::unique_ptr<curl_slist, ListDeleter>(list);
}

// Once a 2xx body has started, a failure is one of reading it.
const char* stage(const Transfer& t) {
  return t.status_checked && !t.refused_status ? "error reading response body"
                                               : "error sending request";
}

std::string client_error(const char* what, CURLcode rc, const Transfer& t, const std::string& url) {
  // errbuf holds libcurl's detailed message when it wrote one; otherwise the generic text for rc
  // is used.
  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
  return std::string(what) + ": " + detail + " for url (" + echo_input(url) + ")";
}

}  // namespace

std::string user_agent() {
  return "corlune-self-updater/" + std::string(corlune::settings::kShellVersion);
}

std::optional<std::uint64_t> parse_content_length(std::string_view v) {
  // An optional leading '+' and then only digits are accepted; an empty value, other signs or
  // spaces give nullopt.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that n*10+d fits. "18446744073709551615" parses to UINT64_MAX, but
    // one more at the last digit, "...616", is rejected.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Result<HttpAnswer> http_get(const std::string& url, std::string_view accept,
                            const RequestOptions& options) {
  Transfer t;
  HttpAnswer answer;
  t.body = &answer.body;
  t.max_body = kMaxManifestBytes;
  auto headers = make_headers(accept, options);
  auto h = make_handle(url, &t, headers.get(), options);
  if (!h) return UpdaterError("error sending request: out of memory for url (" + echo_input(url) + ")");
  CURLcode rc = curl_easy_perform(h.get());
  // Read even when perform failed; it stays 0 if no response came.
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  // Tested first because the refused write also makes perform fail.
  if (t.body_too_long) {
    return UpdaterError("error reading response body: the body is larger than " +
                        std::to_string(kMaxManifestBytes) + " bytes for url (" + echo_input(url) + ")");
  }
  // A non-2xx answer is not an error here: the status is returned with an empty body.
  // refused_status covers an answer whose body aborted the transfer. The rc test covers one with
  // no body, where on_body never ran.
  if (t.refused_status || (rc == CURLE_OK && !is_2xx(answer.status))) {
    answer.body.clear();
    return answer;
  }
  if (rc != CURLE_OK) {
    return UpdaterError(client_error(stage(t), rc, t, url));
  }
  return answer;
}

Status http_download(const std::string& url, int fd, const ChunkCallback& on_chunk,
                     const RequestOptions& options, const StoredCallback& on_stored) {
  Transfer t;
  t.fd = fd;
  t.on_chunk = &on_chunk;
  t.on_stored = &on_stored;
  auto headers = make_headers("application/octet-stream", options);
  auto h = make_handle(url, &t, headers.get(), options);
  if (!h) return UpdaterError("error sending request: out of memory for url (" + echo_input(url) + ")");
  CURLcode rc = curl_easy_perform(h.get());
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // Unlike http_get, a non-2xx answer fails the download, with text such as "404 Not Found" inside
  // backticks.
  if (t.refused_status || (rc == CURLE_OK && !is_2xx(status))) {
    return UpdaterError("`Download request failed with status: " + status_line_text(status) + "`");
  }
  // The OS error is reported ahead of the write error libcurl raises in consequence.
  if (t.write_errno != 0) return UpdaterError(os_error_text(t.write_errno));
  if (rc != CURLE_OK) {
    return UpdaterError(client_error(stage(t), rc, t, url));
  }
  return Done{};
}

std::string status_line_text(long code) {
  static const struct {
    long code;
    const char* phrase;
  } kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  char digits[8];
  // Pads to three digits, so 7 gives "007"; snprintf cuts longer values to seven characters.
  std::snprintf(digits, sizeof digits, "%03ld", code);
  // Linear search; a code without a phrase, such as 299, gets "299 <unknown status code>".
  for (const auto& p : kPhrases) {
    if (p.code == code) return std::string(digits) + " " + p.phrase;
  }
  return std::string(digits) + " <unknown status code>";
}

}  // namespace corlune::shell::updater
