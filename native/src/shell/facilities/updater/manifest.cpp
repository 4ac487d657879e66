#include "shell/facilities/updater/manifest.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "corlune/build_settings.hpp"

namespace corlune::shell::updater {
namespace {

using nlohmann::json;

// Location of an object inside the document, one length-prefixed segment per
// level, so that no key text can imitate another path.
std::string child_path(const std::string& parent, std::string_view segment) {
  return parent + std::to_string(segment.size()) + ":" + std::string(segment) + "/";
}

// Records every member name that occurs twice in the same object; the JSON
// reader itself silently keeps the last one.
class DuplicateTracker {
 public:
  bool on_event(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        frames_.push_back({true, next_child_path(), {}, {}, 0});
        break;
      case json::parse_event_t::array_start:
        frames_.push_back({false, next_child_path(), {}, {}, 0});
        break;
      case json::parse_event_t::key: {
        Frame& f = frames_.back();
        std::string key = parsed.get<std::string>();
        if (!f.keys.insert(key).second) duplicates_.emplace(f.path, key);
        f.last_key = std::move(key);
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        frames_.pop_back();
        advance_array();
        break;
      case json::parse_event_t::value:
        advance_array();
        break;
    }
    return true;
  }

  bool is_duplicate(const std::string& path, const std::string& key) const {
    return duplicates_.count({path, key}) != 0;
  }
  bool any_duplicate_in(const std::string& path, std::string* key) const {
    for (const auto& [p, k] : duplicates_) {
      if (p == path) {
        *key = k;
        return true;
      }
    }
    return false;
  }

 private:
  struct Frame {
    bool object;
    std::string path;
    std::set<std::string> keys;
    std::string last_key;
    size_t index;
  };

  std::string next_child_path() const {
    if (frames_.empty()) return "";
    const Frame& f = frames_.back();
    return child_path(f.path, f.object ? f.last_key : std::to_string(f.index));
  }
  void advance_array() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
  }

  std::vector<Frame> frames_;
  std::set<std::pair<std::string, std::string>> duplicates_;
};

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

UpdaterError type_error(const json& found, std::string_view expected) {
  return UpdaterError("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

UpdaterError duplicate(std::string_view name) {
  return UpdaterError("duplicate field `" + std::string(name) + "`");
}

UpdaterError missing(std::string_view name) {
  return UpdaterError("missing field `" + std::string(name) + "`");
}

// Reads an optional string member (absent or null gives nothing).
std::optional<UpdaterError> optional_string(const json* v, std::optional<std::string>* out) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return type_error(*v, "a string");
  *out = v->get<std::string>();
  return std::nullopt;
}

std::optional<UpdaterError> check_package_url(const std::string& url) {
  if (auto err = check_absolute_url(url)) return UpdaterError("invalid value for `url`: " + *err);
  return std::nullopt;
}

Result<PackageRef> read_platform_entry(const json& entry, const std::string& path,
                                       const DuplicateTracker& dups) {
  if (!entry.is_object()) return type_error(entry, "a platform entry object");
  for (const char* name : {"url", "signature"}) {
    if (dups.is_duplicate(path, name)) return duplicate(name);
  }
  PackageRef ref;
  for (auto [name, out] : {std::pair{"url", &ref.url}, std::pair{"signature", &ref.signature}}) {
    auto it = entry.find(name);
    if (it == entry.end()) return missing(name);
    if (!it->is_string()) return type_error(*it, "a string");
    *out = it->get<std::string>();
  }
  if (auto err = check_package_url(ref.url)) return *err;
  return ref;
}

// The six members by position (array form) or by name (object form).
struct Members {
  const json* version = nullptr;
  const json* notes = nullptr;
  const json* pub_date = nullptr;
  const json* platforms = nullptr;
  const json* url = nullptr;
  const json* signature = nullptr;
  std::string platforms_path;
};

Result<ReleaseManifest> read_members(const Members& m, const DuplicateTracker& dups) {
  ReleaseManifest out;
  if (!m.version) return missing("version");
  if (!m.version->is_string()) return type_error(*m.version, "a string");
  std::string version_error;
  auto version = parse_version(strip_v_prefix(m.version->get_ref<const std::string&>()),
                               &version_error);
  if (!version) return UpdaterError(version_error);
  out.version = std::move(*version);

  if (auto err = optional_string(m.notes, &out.notes)) return *err;
  if (auto err = optional_string(m.pub_date, &out.pub_date)) return *err;
  if (out.pub_date) {
    if (auto err = check_rfc3339(*out.pub_date)) {
      return UpdaterError("invalid value for `pub_date`: " + *err);
    }
  }

  if (m.platforms && !m.platforms->is_null()) {
    if (!m.platforms->is_object()) return type_error(*m.platforms, "a map of platform entries");
    std::string dup_key;
    if (dups.any_duplicate_in(m.platforms_path, &dup_key)) return duplicate(dup_key);
    std::map<std::string, PackageRef> entries;
    for (const auto& [key, entry] : m.platforms->items()) {
      auto ref = read_platform_entry(entry, child_path(m.platforms_path, key), dups);
      if (!ref) return ref.error();
      entries.emplace(key, std::move(ref.value()));
    }
    out.platforms = std::move(entries);
    return out;
  }

  std::optional<std::string> url, signature;
  if (auto err = optional_string(m.url, &url)) return *err;
  if (auto err = optional_string(m.signature, &signature)) return *err;
  if (!url) return UpdaterError("the `url` field was not set on the updater response");
  if (!signature) return UpdaterError("the `signature` field was not set on the updater response");
  if (auto err = check_package_url(*url)) return *err;
  out.single = PackageRef{std::move(*url), std::move(*signature)};
  return out;
}

Result<ReleaseManifest> read_manifest_value(const json& doc, const DuplicateTracker& dups) {
  Members m;
  if (doc.is_array()) {
    if (doc.size() != 6) {
      return UpdaterError("invalid length " + std::to_string(doc.size()) +
                          ", expected an array of six elements");
    }
    m.version = &doc[0];
    m.notes = &doc[1];
    m.pub_date = &doc[2];
    m.platforms = &doc[3];
    m.url = &doc[4];
    m.signature = &doc[5];
    m.platforms_path = child_path("", "3");
    return read_members(m, dups);
  }
  if (!doc.is_object()) {
    return type_error(doc, "a release manifest (an object or an array of six elements)");
  }
  static const char* const kListed[] = {"version", "name", "notes", "pub_date",
                                        "platforms", "url", "signature"};
  for (const char* name : kListed) {
    if (dups.is_duplicate("", name)) {
      return duplicate(std::string_view(name) == "name" ? "version" : name);
    }
  }
  auto get = [&doc](const char* name) -> const json* {
    auto it = doc.find(name);
    return it == doc.end() ? nullptr : &*it;
  };
  const json* version = get("version");
  const json* name = get("name");
  if (version && name) return duplicate("version");
  m.version = version ? version : name;
  m.notes = get("notes");
  m.pub_date = get("pub_date");
  m.platforms = get("platforms");
  m.url = get("url");
  m.signature = get("signature");
  m.platforms_path = child_path("", "platforms");
  return read_members(m, dups);
}

bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Platform build_platform() {
  return Platform{std::string(corlune::settings::kUpdateTarget),
                  std::string(corlune::settings::kUpdateArch), "app"};
}

ManifestReading read_release_manifest(std::string_view text) {
  ManifestReading r;
  DuplicateTracker dups;
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(),
                      [&dups](int depth, json::parse_event_t ev, json& parsed) {
                        return dups.on_event(depth, ev, parsed);
                      });
  } catch (const json::exception& e) {
    r.json_error = e.what();
    return r;
  }
  r.is_json = true;
  auto m = read_manifest_value(doc, dups);
  if (m) {
    r.manifest = std::move(m.value());
  } else {
    r.error = m.error();
  }
  return r;
}

Result<PackageRef> choose_package(const ReleaseManifest& manifest, const Platform& platform) {
  if (!manifest.platforms) return *manifest.single;
  const std::string base = platform.target + "-" + platform.arch;
  const std::string keys[2] = {base + "-" + platform.bundle_type, base};
  for (const auto& key : keys) {
    auto it = manifest.platforms->find(key);
    if (it != manifest.platforms->end()) return it->second;
  }
  return UpdaterError("None of the fallback platforms `[\"" + keys[0] + "\", \"" + keys[1] +
                      "\"]` were found in the response `platforms` object");
}

std::string percent_encode_version(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c <= 0x1F || c == '+' || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string fill_template(std::string_view tpl, std::string_view current_version,
                          const Platform& platform) {
  const std::string version = percent_encode_version(current_version);
  const std::pair<std::string_view, std::string_view> steps[] = {
      {"%7B%7Bcurrent_version%7D%7D", version},
      {"%7B%7Btarget%7D%7D", platform.target},
      {"%7B%7Barch%7D%7D", platform.arch},
      {"%7B%7Bbundle_type%7D%7D", platform.bundle_type},
      {"{{current_version}}", version},
      {"{{target}}", platform.target},
      {"{{arch}}", platform.arch},
      {"{{bundle_type}}", platform.bundle_type},
  };
  std::string s(tpl);
  for (const auto& [from, to] : steps) {
    std::string next;
    size_t pos = 0;
    while (true) {
      size_t hit = s.find(from, pos);
      if (hit == std::string::npos) break;
      next.append(s, pos, hit - pos);
      next.append(to);
      pos = hit + from.size();
    }
    next.append(s, pos, std::string::npos);
    s = std::move(next);
  }
  return s;
}

std::optional<std::string> check_rfc3339(std::string_view s) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const std::string too_short = "the date-time ends early";
  auto bad_char = [](size_t pos) {
    return "unexpected character at position " + std::to_string(pos);
  };
  int year, month, day, hour, minute, second;
  size_t p = 0;
  auto need = [&](size_t n) { return p + n <= s.size(); };
  auto field = [&](size_t n, int* out) -> std::optional<std::string> {
    if (!need(n)) return too_short;
    if (!digits(s, p, n, out)) return bad_char(p);
    p += n;
    return std::nullopt;
  };
  auto sep = [&](std::string_view allowed) -> std::optional<std::string> {
    if (!need(1)) return too_short;
    if (allowed.find(s[p]) == std::string_view::npos) return bad_char(p);
    ++p;
    return std::nullopt;
  };
  if (auto e = field(4, &year)) return e;
  if (auto e = sep("-")) return e;
  if (auto e = field(2, &month)) return e;
  if (auto e = sep("-")) return e;
  if (auto e = field(2, &day)) return e;
  if (auto e = sep("Tt ")) return e;
  if (auto e = field(2, &hour)) return e;
  if (auto e = sep(":")) return e;
  if (auto e = field(2, &minute)) return e;
  if (auto e = sep(":")) return e;
  if (auto e = field(2, &second)) return e;
  if (need(1) && s[p] == '.') {
    ++p;
    size_t start = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    if (p == start) return p < s.size() ? bad_char(p) : too_short;
  }
  if (!need(1)) return too_short;
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    ++p;
    int oh, om;
    if (auto e = field(2, &oh)) return e;
    if (auto e = sep(":")) return e;
    if (auto e = field(2, &om)) return e;
    if (oh > 23 || om > 59) return std::string("the UTC offset is out of range");
  } else {
    return bad_char(p);
  }
  if (p != s.size()) return "unexpected text after the date-time at position " + std::to_string(p);
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12) return std::string("the month is out of range");
  int max_day = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > max_day) return std::string("the day is out of range");
  if (hour > 23 || minute > 59 || second > 60) return std::string("the time of day is out of range");
  return std::nullopt;
}

std::optional<std::string> check_absolute_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h) return std::string("out of memory");
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
  return std::nullopt;
}

bool has_https_scheme(std::string_view url) {
  if (url.size() < 8) return false;
  std::string head(url.substr(0, 8));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "https://";
}

}  // namespace corlune::shell::updater
