/*
 * Reads an update check's release manifest and supports its use. read_release_manifest first
 * streams the body through ManifestSax, which keeps only the members looked at and records
 * repeated names. read_manifest_value then maps the array or object form onto Members, and
 * read_members checks version, notes, pub_date and either the platforms map or a single url and
 * signature. The same handler must be passed to both steps, since the duplicate records live only
 * there. Reading moves strings and platform entries out of the kept document, so it is consumed.
 * choose_package, fill_template and the date and URL checks work on the result or on the check's
 * endpoint.
 */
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

// Nesting a manifest may have; a real one has three levels.
constexpr std::size_t kMaxDepth = 128;

// The members the reader looks at, in the order their duplicates are
// reported ("name" is another name of "version").
constexpr std::string_view kListed[] = {"version", "name", "notes", "pub_date",
                                        "platforms", "url", "signature"};

// The position found here is also the bit used in the duplicate masks: seven names, bits 0 to 6 of
// an unsigned. An unlisted key gives -1.
int listed_index(std::string_view key) {
  for (int i = 0; i < static_cast<int>(std::size(kListed)); ++i) {
    if (kListed[i] == key) return i;
  }
  return -1;
}

// A string value as the error texts quote it: JSON-escaped, in double
// quotation marks, capped like any echoed input.
std::string quote_string(const std::string& s) {
  // Only the start can be shown; escaping a 4 MiB value first would be waste.
  std::size_t end = 0;
  // Counts UTF-8 characters: each step takes one lead byte and any following 10xxxxxx continuation
  // bytes, so "é" (C3 A9) counts once. It stops one character past kEchoLimit, which is enough for
  // echo_input to see that the value is over the cap.
  for (std::size_t chars = 0; end < s.size() && chars <= kEchoLimit; ++chars) {
    ++end;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
  }
  // dump() adds the surrounding quotation marks; they are cut off so that only the escaped content
  // is capped, then put back.
  const std::string escaped = json(s.substr(0, end)).dump();
  return "\"" + echo_input(std::string_view(escaped).substr(1, escaped.size() - 2)) + "\"";
}

// The JSON reader's text quotes the token it stopped at ("last read: '...'",
// "parsing '...'"); that quote is capped like any echoed input. A text in
// another form is capped as a whole.
std::string capped_json_error(std::string_view what, std::string_view token) {
  // If the token does not follow the first marker found, the loop breaks instead of trying the
  // other marker, and the whole text is capped instead.
  for (std::string_view marker : {"; last read: '", " parsing '"}) {
    const std::size_t at = what.find(marker);
    if (at == std::string_view::npos) continue;
    const std::size_t start = at + marker.size();
    if (what.substr(start, token.size()) != token) break;
    return std::string(what.substr(0, start)) + echo_input(token) +
           std::string(what.substr(start + token.size()));
  }
  return echo_input(what);
}

// Where a JSON container lies, as far as the reader is concerned.
enum class Place { root_object, root_array, platforms, entry, other };

// Reads the JSON text event by event (the JSON reader's SAX interface) and
// keeps only what the manifest reader looks at: the listed members of the
// manifest, the first six elements of the array form, the `platforms`
// object and the `url` and `signature` of each platform entry. It refuses
// nesting beyond kMaxDepth and records member names given twice in those
// objects (a plain parse would keep the last one silently). Memory and time
// stay linear in the body.
class ManifestSax {
 public:
  using string_t = json::string_t;

  // Each scalar event goes through value(), which stores it where the open frames say or drops it.
  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  bool number_float(json::number_float_t v, const string_t&) { return value(json(v)); }
  bool string(string_t& v) { return value(json(std::move(v))); }
  bool binary(json::binary_t&) { return value(json()); }  // not in JSON text
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k);
  // Returning false ends sax_parse, which then returns false; read_release_manifest reports
  // error_.
  bool parse_error(std::size_t, const std::string& last_token, const json::exception& e) {
    error_ = capped_json_error(e.what(), last_token);
    return false;
  }

  // After the parse: what the reader looks at, or why the text is no JSON.
  json& document() { return root_; }
  const std::string& error() const { return error_; }

  // "name" and "version" have separate bits here; both being present at once is caught by
  // read_manifest_value.
  bool root_duplicate(std::string_view name) const {
    const int i = listed_index(name);
    return i >= 0 && (root_duplicates_ & (1u << i)) != 0;
  }
  const std::set<std::string>& platform_duplicates() const { return platform_duplicates_; }
  bool entry_duplicate(const std::string& entry, std::string_view name) const {
    return entry_duplicates_.count({entry, std::string(name)}) != 0;
  }
  // Elements of the array form, all counted though only six are kept.
  std::size_t root_array_length() const { return root_array_length_; }

 private:
  // One frame per open container, pushed by open() and popped by close(); the back frame is the
  // innermost.
  struct Frame {
    Place place;
    bool object;
    json* target;          // where its kept contents go; null when dropped
    std::size_t elements;  // arrays: elements so far
    std::string key;       // objects: the current member's name
    std::string entry;     // platform entries: the entry's name
    unsigned seen;         // manifest and entries: members seen, one bit each
    bool keep_value;       // objects: the current member is kept
  };

  // Called before the new container is placed, so parent.elements is the count of earlier
  // elements: 3 means the fourth element, the platforms slot of the array form. Arrays below the
  // root, and objects under an entry, are always Place::other.
  Place child_place(bool object) const {
    if (frames_.empty()) return object ? Place::root_object : Place::root_array;
    const Frame& parent = frames_.back();
    if (!object) return Place::other;
    switch (parent.place) {
      case Place::root_object:
        return parent.key == "platforms" ? Place::platforms : Place::other;
      case Place::root_array:
        return parent.elements == 3 ? Place::platforms : Place::other;
      case Place::platforms:
        return Place::entry;
      default:
        return Place::other;
    }
  }

  // Puts a value where it belongs; gives it, or null when it is dropped. A
  // member given twice keeps the last value, as the JSON reader would.
  json* place(json v) {
    // No open container: this is the root value, kept whole at first.
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = frames_.back();
    // A dropped container drops everything inside it.
    if (!f.target) return nullptr;
    if (f.object) {
      // keep_value is false for members key() did not select, e.g. an unlisted root member.
      if (!f.keep_value) return nullptr;
      json& slot = (*f.target)[f.key];
      slot = std::move(v);
      return &slot;
    }
    // Arrays nested in kept members keep no elements, so such a value stays an empty array and is
    // described only as "sequence".
    if (f.place != Place::root_array) return nullptr;
    // Every root element is counted, but the post-increment keeps only indexes 0 to 5: a seventh
    // element sees 6 and is dropped.
    ++root_array_length_;
    if (f.elements++ >= 6) return nullptr;
    f.target->push_back(std::move(v));
    return &f.target->back();
  }

  bool value(json v) {
    place(std::move(v));
    return true;
  }
  // The JSON reader pairs each end event with its start, so there is always a frame to pop.
  bool close() {
    frames_.pop_back();
    return true;
  }

  // The check runs before the push, so at most kMaxDepth containers are ever open; one more start
  // event fails the parse.
  bool open(bool object) {
    if (frames_.size() >= kMaxDepth) {
      error_ = "parse error: the JSON nests deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    const Place p = child_place(object);
    // A platform entry is named by the platforms member being read, which is the parent's current
    // key.
    std::string entry = p == Place::entry ? frames_.back().key : std::string();
    // The empty container is placed first so that the new frame's target points at its slot in the
    // parent, or is null when it is dropped.
    json* target = place(object ? json::object() : json::array());
    frames_.push_back(Frame{p, object, target, 0, {}, std::move(entry), 0, false});
    // Keys are compared per platforms object; a second platforms member at the root starts afresh,
    // while duplicates found so far stay recorded.
    if (p == Place::platforms) platform_keys_.clear();
    return true;
  }

  json root_;
  std::string error_;
  std::vector<Frame> frames_;
  unsigned root_duplicates_ = 0;
  std::set<std::string> platform_keys_;
  std::set<std::string> platform_duplicates_;
  std::set<std::pair<std::string, std::string>> entry_duplicates_;
  std::size_t root_array_length_ = 0;
};

// keep_value is reset for every key, so an unselected member following a kept one is dropped.
bool ManifestSax::key(string_t& k) {
  Frame& f = frames_.back();
  f.keep_value = false;
  switch (f.place) {
    case Place::root_object: {
      f.key = k;
      const int i = listed_index(k);
      if (i < 0) break;
      // The first occurrence sets the seen bit; any later one also marks the name as duplicated.
      if (f.seen & (1u << i)) root_duplicates_ |= 1u << i;
      f.seen |= 1u << i;
      f.keep_value = true;
      break;
    }
    case Place::platforms:
      // Every entry name is kept; a name inserted a second time is recorded as duplicated.
      if (!platform_keys_.insert(k).second) platform_duplicates_.insert(k);
      f.key = k;
      f.keep_value = true;
      break;
    case Place::entry: {
      // Only url (bit 1) and signature (bit 2) of an entry are looked at; other keys are dropped.
      const unsigned bit = k == "url" ? 1u : k == "signature" ? 2u : 0u;
      if (bit == 0) break;
      if (f.seen & bit) entry_duplicates_.emplace(f.entry, k);
      f.seen |= bit;
      f.key = k;
      f.keep_value = true;
      break;
    }
    // Objects in other places keep no members, so a kept object value stays empty and is described
    // as "map".
    default:
      break;
  }
  return true;
}

// The text for type errors; containers are named without contents, since the handler keeps them
// empty or partial.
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
      return "string " + quote_string(v.get_ref<const std::string&>());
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
std::optional<UpdaterError> optional_string(json* v, std::optional<std::string>* out) {
  // A present string is moved out of the document; the document is not read again afterwards.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return type_error(*v, "a string");
  *out = std::move(v->get_ref<std::string&>());
  return std::nullopt;
}

std::optional<UpdaterError> check_package_url(const std::string& url) {
  if (auto err = check_absolute_url(url)) return UpdaterError("invalid value for `url`: " + *err);
  return std::nullopt;
}

// Duplicates are checked before presence and type, then url before signature, and the URL is
// parsed last.
Result<PackageRef> read_platform_entry(json& entry, const std::string& key,
                                       const ManifestSax& watch) {
  if (!entry.is_object()) return type_error(entry, "a platform entry object");
  for (const char* name : {"url", "signature"}) {
    if (watch.entry_duplicate(key, name)) return duplicate(name);
  }
  PackageRef ref;
  for (auto [name, out] : {std::pair{"url", &ref.url}, std::pair{"signature", &ref.signature}}) {
    auto it = entry.find(name);
    if (it == entry.end()) return missing(name);
    if (!it->is_string()) return type_error(*it, "a string");
    *out = std::move(it->get_ref<std::string&>());
  }
  if (auto err = check_package_url(ref.url)) return *err;
  return ref;
}

// The six members by position (array form) or by name (object form).
struct Members {
  json* version = nullptr;
  json* notes = nullptr;
  json* pub_date = nullptr;
  json* platforms = nullptr;
  json* url = nullptr;
  json* signature = nullptr;
};

// When platforms is present and not null, the root url and signature are not looked at at all.
Result<ReleaseManifest> read_members(const Members& m, const ManifestSax& watch) {
  ReleaseManifest out;
  if (!m.version) return missing("version");
  if (!m.version->is_string()) return type_error(*m.version, "a string");
  std::string version_error;
  // A leading v is stripped before the version is parsed; parse_version fills version_error on
  // failure.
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
    // With several duplicated names, the smallest in std::set order is reported, capped like any
    // echoed input.
    if (!watch.platform_duplicates().empty()) {
      return duplicate(echo_input(*watch.platform_duplicates().begin()));
    }
    // Entries leave the document as they are read, so that the two never
    // hold all of them at once.
    std::map<std::string, PackageRef> entries;
    auto& object = m.platforms->get_ref<json::object_t&>();
    // erase() gives the next entry, so each entry leaves the document right after it is read; any
    // failure returns at once.
    for (auto it = object.begin(); it != object.end(); it = object.erase(it)) {
      auto ref = read_platform_entry(it->second, it->first, watch);
      if (!ref) return ref.error();
      entries.emplace(it->first, std::move(ref.value()));
    }
    out.platforms = std::move(entries);
    return out;
  }

  std::optional<std::string> url, signature;
  if (auto err = optional_string(m.url, &url)) return *err;
  if (auto err = optional_string(m.signature, &signature)) return *err;
  // A url given as null counts as not set, the same as one that is absent.
  if (!url) return UpdaterError("the `url` field was not set on the updater response");
  if (!signature) return UpdaterError("the `signature` field was not set on the updater response");
  if (auto err = check_package_url(*url)) return *err;
  out.single = PackageRef{std::move(*url), std::move(*signature)};
  return out;
}

// Array form is matched by position and object form by name, and both then share read_members.
Result<ReleaseManifest> read_manifest_value(json& doc, const ManifestSax& watch) {
  Members m;
  if (doc.is_array()) {
    // The counted length is used, not doc.size(), which never exceeds six: nine elements give
    // "invalid length 9". A length of exactly six guarantees doc[0] to doc[5] exist.
    if (watch.root_array_length() != 6) {
      return UpdaterError("invalid length " + std::to_string(watch.root_array_length()) +
                          ", expected an array of six elements");
    }
    m.version = &doc[0];
    m.notes = &doc[1];
    m.pub_date = &doc[2];
    m.platforms = &doc[3];
    m.url = &doc[4];
    m.signature = &doc[5];
    return read_members(m, watch);
  }
  if (!doc.is_object()) {
    return type_error(doc, "a release manifest (an object or an array of six elements)");
  }
  // Checked in kListed order; a repeated "name" is reported as "version", its other name.
  for (std::string_view name : kListed) {
    if (watch.root_duplicate(name)) return duplicate(name == "name" ? "version" : name);
  }
  auto get = [&doc](const char* name) -> json* {
    auto it = doc.find(name);
    return it == doc.end() ? nullptr : &*it;
  };
  json* version = get("version");
  json* name = get("name");
  // Giving both names counts as a duplicate version.
  if (version && name) return duplicate("version");
  m.version = version ? version : name;
  m.notes = get("notes");
  m.pub_date = get("pub_date");
  m.platforms = get("platforms");
  m.url = get("url");
  m.signature = get("signature");
  return read_members(m, watch);
}

// Needs exactly n ASCII digits starting at pos; out is written only on success.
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

// The bundle kind is always "app", so the first key tried by choose_package ends in "-app".
Platform build_platform() {
  return Platform{std::string(corlune::settings::kUpdateTarget),
                  std::string(corlune::settings::kUpdateArch), "app"};
}

// is_json is set only after a successful parse; after that exactly one of manifest and error is
// set.
ManifestReading read_release_manifest(std::string_view text) {
  ManifestReading r;
  ManifestSax sax;
  if (!json::sax_parse(text.begin(), text.end(), &sax)) {
    r.json_error = sax.error();
    return r;
  }
  r.is_json = true;
  auto m = read_manifest_value(sax.document(), sax);
  if (m) {
    r.manifest = std::move(m.value());
  } else {
    r.error = m.error();
  }
  return r;
}

// Without platforms, read_members has always set single. Example: target "linux", arch "x86_64"
// tries "linux-x86_64-app", then "linux-x86_64".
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

// High nibble, then low: '+' (0x2B) gives "%2B", and the byte 0xC3 gives "%C3".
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

// The percent-encoded placeholder forms are replaced before the literal braces. Each step replaces
// all non-overlapping matches, left to right, in the output of the previous step. Example:
// "{{target}}/{{current_version}}" with "linux" and "1.0+b" gives "linux/1.0%2Bb".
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

// The syntax is checked all the way to the end before any range, so "unexpected text" wins over a
// bad month. Separators "T", "t" or a space are accepted, and a second of 60 is allowed.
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
  // A fraction needs at least one digit; a dot at the very end counts as ending early.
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
  // Only now are the fields checked against their ranges.
  if (p != s.size()) return "unexpected text after the date-time at position " + std::to_string(p);
  // Gregorian rule: a February 29 passes only in leap years, so years divisible by 100 but not 400
  // refuse it.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12) return std::string("the month is out of range");
  int max_day = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > max_day) return std::string("the day is out of range");
  if (hour > 23 || minute > 59 || second > 60) return std::string("the time of day is out of range");
  return std::nullopt;
}

// No default scheme is given, so text without a scheme fails; CURLU_NON_SUPPORT_SCHEME admits
// schemes curl itself cannot fetch.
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
