// Build-time generator of the application context's compiled-in data:
//   ctxgen assets  --out F --file KEY=PATH... --script-hash KEY... --page KEY...
//   ctxgen context --out F --config C --grant G --own-manifest O --facilities M --expect-version V
// It validates everything it can (references, patterns, version) so that a
// bad data file fails the build rather than the user's start.

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/access_table.hpp"
#include "context/label_pattern.hpp"
#include "context/permissions.hpp"
#include "context/semver.hpp"
#include "context/url_pattern.hpp"

namespace ctx = corlune::context;
using nlohmann::ordered_json;

namespace {

// Thrown for every problem the tool finds. main catches it, along with any other std::exception
// such as the out_of_range thrown by args.at or by a JSON lookup, prints "ctxgen: " and the
// message, and returns 1, which fails the build.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The file is read in binary mode, so its bytes (line endings included) reach compression and
// hashing unchanged.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ordered_json keeps object keys in file order, so the facility manifests and other objects are
// walked in the order they were written. A parse error comes back as a Failure with the path in
// front.
ordered_json read_json(const std::string& path) {
  try {
    return ordered_json::parse(read_file(path));
  } catch (const nlohmann::json::exception& e) {
    throw Failure(path + ": " + e.what());
  }
}

// The stream is checked again after writing, so a write that fails partway is caught and not only
// a failed open.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw Failure("cannot write " + path);
  out << text;
  if (!out) throw Failure("cannot write " + path);
}

// A C++ string literal holding exactly `s`.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F && c != '?') {
      out += static_cast<char>(c);
    } else {
      // Octal escapes always take three digits. An octal escape ends after three digits, so a
      // following digit character is never absorbed into it: a newline followed by '7' becomes
      // \0127, which reads back as two characters.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string byte_array(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  // Sixteen bytes go on each line. The trailing comma after the last byte is legal, and users take
  // the length with sizeof.
  std::string out = "alignas(4) const std::uint8_t " + name + "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out += "\n    ";
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x,", bytes[i]);
    out += buf;
  }
  return out + "\n};\n";
}

std::string view_array(const std::string& name, const std::vector<std::string>& items) {
  std::string out = "const std::string_view " + name + "[] = {";
  for (const auto& s : items) out += "\n    " + literal(s) + ",";
  if (items.empty()) out += "\"\"";  // arrays may not be empty; the span below excludes it
  return out + "\n};\n";
}

// The span carries an explicit count, so a placeholder element never falls inside it. For example,
// view_array with no items emits one "" element, while span_of(name, 0, ...) still gives an empty
// span.
std::string span_of(const std::string& name, std::size_t size, const std::string& type) {
  return "std::span<const " + type + ">(" + name + ", " + std::to_string(size) + ")";
}

// ---- assets ---------------------------------------------------------------

std::vector<std::uint8_t> brotli(const std::string& data) {
  // The encoder's upper bound plus some slack sizes the buffer. `size` goes in as the capacity and
  // comes back as the compressed length.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  std::size_t size = out.size();
  // Each file is compressed at maximum quality in text mode. If the encoder reports failure, the
  // build stops.
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()))
    throw Failure("brotli compression failed");
  out.resize(size);
  // Check that the stream gives the file back exactly.
  std::vector<std::uint8_t> back(data.size() + 1);
  std::size_t back_size = back.size();
  if (BrotliDecoderDecompress(out.size(), out.data(), &back_size, back.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      back_size != data.size() || std::memcmp(back.data(), data.data(), data.size()) != 0)
    throw Failure("brotli round trip failed");
  return out;
}

// Returns a Content-Security-Policy hash source: 'sha256-' followed by padded standard base64,
// with the single quotes included so it can go into a policy as is.
std::string sha256_source(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // The length includes the terminating NUL: 32 digest bytes give 44 base64 characters, so the
  // buffer holds 45.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// --out and at least one --file are required, because at() throws when either is missing. The
// order of the --file options decides each file's kFile index.
int run_assets(const std::map<std::string, std::vector<std::string>>& args) {
  const std::string out = args.at("--out").at(0);
  std::vector<std::pair<std::string, std::string>> files;  // key, contents
  for (const auto& spec : args.at("--file")) {
    std::size_t eq = spec.find('=');
    // KEY must start with '/'. The path is everything after the first '=', so the path itself may
    // contain '='. For example, "/index.html=build/index.html" gives the key "/index.html".
    if (eq == std::string::npos || spec[0] != '/') throw Failure("bad --file " + spec);
    files.emplace_back(spec.substr(0, eq), read_file(spec.substr(eq + 1)));
  }
  // A linear search that returns the first file with the key. A --script-hash naming a key with no
  // --file throws.
  auto contents_of = [&](const std::string& key) -> const std::string& {
    for (const auto& [k, v] : files) {
      if (k == key) return v;
    }
    throw Failure("no --file for " + key);
  };

  std::string code =
      "// Generated by ctxgen from the wrapper page; edit the page, not this file.\n"
      "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
      "#include \"context/embedded_assets.hpp\"\n\n"
      "namespace corlune::context {\nnamespace {\n\n";
  // Each file is compressed on its own into kFile<i>, whose index matches its row in kFiles below.
  for (std::size_t i = 0; i < files.size(); ++i) code += byte_array("kFile" + std::to_string(i), brotli(files[i].second));
  code += "\nconst AssetEntry kFiles[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string n = "kFile" + std::to_string(i);
    code += "    {" + literal(files[i].first) + ", std::span<const std::uint8_t>(" + n + ", sizeof " + n + ")},\n";
  }
  code += "};\n\n";
  std::vector<std::string> hashes;
  // The optional options are checked with count() first, since at() would throw on a missing key.
  if (args.count("--script-hash")) {
    for (const auto& key : args.at("--script-hash")) hashes.push_back(sha256_source(contents_of(key)));
  }
  code += "const PolicyHashSource kCommonHashes[] = {\n";
  for (const auto& h : hashes) code += "    {HashKind::Script, " + literal(h) + "},\n";
  // A placeholder element; the span built below has length 0 and leaves it out.
  if (hashes.empty()) code += "    {HashKind::Script, \"\"},\n";
  code += "};\n\n";
  std::vector<std::string> pages = args.count("--page") ? args.at("--page") : std::vector<std::string>{};
  code += "const PageHashes kPageHashes[] = {\n";
  // Each page entry starts with an empty hash list.
  for (const auto& p : pages) code += "    {" + literal(p) + ", {}},\n";
  if (pages.empty()) code += "    {\"\", {}},\n";
  code += "};\n\n}  // namespace\n\n";
  // The three spans are passed positionally, so their order must follow the fields of
  // EmbeddedAssetTable.
  code += "EmbeddedAssetTable make_embedded_asset_table() {\n  return EmbeddedAssetTable{\n      " +
          span_of("kFiles", files.size(), "AssetEntry") + ",\n      " +
          span_of("kCommonHashes", hashes.size(), "PolicyHashSource") + ",\n      " +
          span_of("kPageHashes", pages.size(), "PageHashes") + "};\n}\n\n}  // namespace corlune::context\n";
  write_file(out, code);
  return 0;
}

// ---- context --------------------------------------------------------------

std::vector<std::string> strings_of(const ordered_json& j, const std::string& what) {
  // Rejects a non-array, and any element that is not a string, with the same message naming
  // `what`.
  if (!j.is_array()) throw Failure(what + " must be a list of texts");
  std::vector<std::string> out;
  for (const auto& v : j) {
    if (!v.is_string()) throw Failure(what + " must be a list of texts");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Walks the object keys in order and builds `where` for the error messages. For example,
// {"app","security","csp"} with no "security" object fails with "configuration lacks
// /app/security".
std::string text_at(const ordered_json& j, const std::vector<std::string>& path) {
  const ordered_json* cur = &j;
  std::string where;
  for (const auto& p : path) {
    where += "/" + p;
    if (!cur->is_object() || !cur->contains(p)) throw Failure("configuration lacks " + where);
    cur = &(*cur)[p];
  }
  if (!cur->is_string()) throw Failure("configuration " + where + " must be a text");
  return cur->get<std::string>();
}

// The facility manifests from their compact form.
ctx::ManifestMap facility_manifests(const ordered_json& compact) {
  // Each key is one manifest, given either as a list of references forming its default group or as
  // two command lists.
  ctx::ManifestMap map;
  for (const auto& [key, spec] : compact.items()) {
    // Keys starting with '_' are skipped and produce no manifest.
    if (!key.empty() && key[0] == '_') continue;
    ctx::PermissionManifest m;
    // In the reference form, the default group holds the given references and the manifest defines
    // no permissions of its own.
    if (spec.contains("default_refs")) {
      m.default_group = ctx::PermissionGroup{"default", "", strings_of(spec["default_refs"], key + " default_refs")};
    } else {
      // Otherwise both "default" and "other" must be present; at() throws when either is missing.
      auto defaults = strings_of(spec.at("default"), key + " default");
      auto others = strings_of(spec.at("other"), key + " other");
      ctx::PermissionGroup group{"default", "", {}};
      // Each command gets an allow and a deny permission. If either identifier already exists, the
      // build fails, so a command repeated in one list or appearing in both lists is rejected.
      auto add = [&](const std::string& command) {
        ctx::PermissionDef allow;
        allow.identifier = ctx::allow_identifier(command);
        allow.allow = {command};
        ctx::PermissionDef deny;
        deny.identifier = ctx::deny_identifier(command);
        deny.deny = {command};
        if (!m.permissions.emplace(allow.identifier, allow).second ||
            !m.permissions.emplace(deny.identifier, deny).second)
          throw Failure(key + ": command " + command + " listed twice");
      };
      // Only the "default" commands join the default group, by their allow identifiers. The
      // "other" commands are defined but are granted only when named.
      for (const auto& c : defaults) {
        add(c);
        group.members.push_back(ctx::allow_identifier(c));
      }
      for (const auto& c : others) add(c);
      m.default_group = std::move(group);
    }
    if (!map.emplace(key, std::move(m)).second) throw Failure("manifest " + key + " given twice");
  }
  return map;
}

// Requires "permissions" and "groups" arrays. Permission identifiers must be unique, as must group
// identifiers other than "default".
ctx::PermissionManifest own_manifest(const ordered_json& j) {
  ctx::PermissionManifest m;
  for (const auto& p : j.at("permissions")) {
    ctx::PermissionDef def;
    def.identifier = p.at("identifier").get<std::string>();
    if (p.contains("allow")) def.allow = strings_of(p["allow"], def.identifier + " allow");
    if (p.contains("deny")) def.deny = strings_of(p["deny"], def.identifier + " deny");
    std::string id = def.identifier;
    if (!m.permissions.emplace(id, std::move(def)).second) throw Failure("permission " + id + " given twice");
  }
  for (const auto& g : j.at("groups")) {
    ctx::PermissionGroup group{g.at("identifier").get<std::string>(), g.value("description", ""),
                               strings_of(g.at("members"), "group members")};
    std::string id = group.identifier;
    // A group named "default" becomes the manifest's default group instead of an entry in
    // `groups`.
    if (id == "default") m.default_group = std::move(group);
    else if (!m.groups.emplace(id, std::move(group)).second) throw Failure("group " + id + " given twice");
  }
  return m;
}

// The fallback window icon: a 32 x 32 RGBA mark (a ring on a rounded tile).
std::vector<std::uint8_t> icon_pixels(std::uint32_t size) {
  // RGBA, four bytes per pixel, in rows from the top.
  std::vector<std::uint8_t> px(size * size * 4);
  // `c` is the image's centre in pixel coordinates: 15.5 for a size of 32.
  const double c = (size - 1) / 2.0;
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      // dx and dy measure how far a pixel lies outside a centred square of half-width c-6, and a
      // pixel is on the tile when that distance is at most 6: a square with corners rounded to
      // radius 6. For size 32, pixel (0,0) has dx = dy = 6, so corner ≈ 8.49 and the pixel is
      // transparent; pixel (0,15) has dx = 6 and dy < 0, so corner = 6 and the pixel is on the
      // tile.
      double dx = std::fabs(x - c) - (c - 6);
      double dy = std::fabs(y - c) - (c - 6);
      double corner = std::hypot(std::max(dx, 0.0), std::max(dy, 0.0));
      bool tile = corner <= 6.0;
      double r = std::hypot(x - c, y - c);
      // The ring is the band between radii 6.5 and 10.5 around the centre, minus a gap where x >
      // c+2 and |y-c| < 4. For example, (26,15) has r = 10.5 but falls in the gap, so it takes the
      // tile colour.
      bool ring = r >= 6.5 && r <= 10.5 && !(x > c + 2 && std::fabs(y - c) < 4.0);
      std::uint8_t* p = &px[(y * size + x) * 4];
      // Pixels outside the tile are fully transparent; ring and tile pixels are opaque.
      if (!tile) {
        p[0] = p[1] = p[2] = p[3] = 0;
      } else if (ring) {
        p[0] = 0xF5; p[1] = 0xF1; p[2] = 0xE8; p[3] = 0xFF;
      } else {
        p[0] = 0x1F; p[1] = 0x4E; p[2] = 0x5F; p[3] = 0xFF;
      }
    }
  }
  return px;
}

// A single counter `n` names both the kS string arrays and the kM manifest arrays, so no two names
// clash. The strings lambda appends each array to `code` immediately, so every array is defined
// before the manifest arrays and kManifests that refer to it.
std::string manifest_code(const ctx::ManifestMap& manifests) {
  std::string code;
  std::vector<std::string> entries;
  int n = 0;
  auto strings = [&](const std::vector<std::string>& items) {
    std::string name = "kS" + std::to_string(n++);
    code += view_array(name, items);
    return span_of(name, items.size(), "std::string_view");
  };
  auto group = [&](const ctx::PermissionGroup& g) {
    return "GroupLiteral{" + literal(g.identifier) + ", " + literal(g.description) + ", " + strings(g.members) + "}";
  };
  for (const auto& [key, m] : manifests) {
    std::string id = "kM" + std::to_string(n++);
    std::string def = "nullptr";
    // The default pointer stays nullptr when the manifest has no default group.
    if (m.default_group) {
      code += "const GroupLiteral " + id + "Default = " + group(*m.default_group) + ";\n";
      def = "&" + id + "Default";
    }
    std::vector<std::string> perms;
    for (const auto& [pid, p] : m.permissions)
      perms.push_back("PermissionLiteral{" + literal(pid) + ", " + strings(p.allow) + ", " + strings(p.deny) + "}");
    std::vector<std::string> groups;
    for (const auto& [gid, g] : m.groups) groups.push_back(group(g));
    code += "const PermissionLiteral " + id + "Permissions[] = {\n";
    for (const auto& p : perms) code += "    " + p + ",\n";
    // A placeholder element; the span below has length perms.size(), which is 0 here.
    if (perms.empty()) code += "    PermissionLiteral{},\n";
    code += "};\nconst GroupLiteral " + id + "Groups[] = {\n";
    for (const auto& g : groups) code += "    " + g + ",\n";
    if (groups.empty()) code += "    GroupLiteral{},\n";
    code += "};\n";
    entries.push_back("ManifestLiteral{" + literal(key) + ", " + def + ", " +
                      span_of(id + "Permissions", perms.size(), "PermissionLiteral") + ", " +
                      span_of(id + "Groups", groups.size(), "GroupLiteral") + "}");
  }
  // kManifests has no placeholder because run_context always adds its own manifest, so the array
  // is never empty.
  code += "const ManifestLiteral kManifests[] = {\n";
  for (const auto& e : entries) code += "    " + e + ",\n";
  code += "};\n\n";
  return code;
}

// Emits one entry per key with its count, in the map's order, with a placeholder when the map is
// empty.
std::string keys_code(const std::string& name, const std::map<std::string, std::uint32_t, std::less<>>& runs) {
  std::string code = "const AccessKeyLiteral " + name + "[] = {\n";
  for (const auto& [key, count] : runs) code += "    {" + literal(key) + ", " + std::to_string(count) + "},\n";
  if (runs.empty()) code += "    {\"\", 0},\n";
  return code + "};\n";
}

// All four inputs are read first. Then the version, manifests, grant patterns, every group
// reference and the grant's expansion are checked, each throwing on its first error, and only
// afterwards is the output built and written.
int run_context(const std::map<std::string, std::vector<std::string>>& args) {
  const std::string out = args.at("--out").at(0);
  ordered_json config = read_json(args.at("--config").at(0));
  ordered_json grant_json = read_json(args.at("--grant").at(0));
  ordered_json own = read_json(args.at("--own-manifest").at(0));
  ordered_json facilities = read_json(args.at("--facilities").at(0));

  const std::string version = text_at(config, {"version"});
  std::string error;
  // The version must parse as a semantic version; the parser fills `error` with the reason.
  if (!ctx::parse_semantic_version(version, &error)) throw Failure("version " + version + ": " + error);
  // --expect-version is optional; when given, it must match the configuration's text exactly.
  if (args.count("--expect-version") && args.at("--expect-version").at(0) != version)
    throw Failure("configuration version " + version + " differs from the project version " +
                  args.at("--expect-version").at(0));

  ctx::ManifestMap manifests = facility_manifests(facilities);
  // The own manifest goes in under kOwnManifestKey, and a facility already using that key fails
  // the build.
  if (!manifests.emplace(std::string(ctx::kOwnManifestKey), own_manifest(own)).second)
    throw Failure("own manifest key clashes with a facility");
  // That key must also be the map's first entry.
  if (manifests.begin()->first != ctx::kOwnManifestKey) throw Failure("own manifest key must sort first");

  ctx::CapabilityGrant grant;
  grant.windows = strings_of(grant_json.at("windows"), "windows");
  grant.webviews = strings_of(grant_json.at("webviews"), "webviews");
  grant.local = grant_json.at("local").get<bool>();
  grant.remote_origin_patterns = strings_of(grant_json.at("remote_origin_patterns"), "remote_origin_patterns");
  // "dev_origins" counts as false when absent. When it is true, the dev patterns are appended to
  // the remote patterns and are validated and emitted along with them.
  if (grant_json.value("dev_origins", false)) {
    for (auto& p : strings_of(grant_json.at("dev_origin_patterns"), "dev_origin_patterns"))
      grant.remote_origin_patterns.push_back(p);
  }
  grant.permissions = strings_of(grant_json.at("permissions"), "permissions");
  // Each pattern is parsed here only to validate it; the first error fails the build.
  for (const auto& p : grant.remote_origin_patterns) {
    if (!ctx::parse_remote_origin_pattern(p, &error)) throw Failure(error);
  }
  for (const auto& l : grant.windows) {
    if (!ctx::parse_label_pattern(l, &error)) throw Failure(error);
  }
  for (const auto& l : grant.webviews) {
    if (!ctx::parse_label_pattern(l, &error)) throw Failure(error);
  }
  // Every group member anywhere must resolve, not only those the grant reaches.
  for (const auto& [key, m] : manifests) {
    std::vector<const ctx::PermissionGroup*> groups;
    if (m.default_group) groups.push_back(&*m.default_group);
    for (const auto& [gid, g] : m.groups) groups.push_back(&g);
    for (const auto* g : groups) {
      for (const auto& member : g->members) {
        // Each member is resolved in the context of the manifest whose group lists it.
        if (!ctx::resolve_permission_reference(manifests, key, member, &error)) throw Failure(error);
      }
    }
  }
  // Expands the grant into runs of allowed and denied keys; no result means an error, and `error`
  // says why.
  auto expansion = ctx::expand_grant(manifests, grant, &error);
  if (!expansion) throw Failure(error);

  std::string code =
      "// Generated by ctxgen from native/app-config.json, native/capabilities/ and\n"
      "// native/permissions/; edit those, not this file.\n"
      "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
      "#include \"context/literals.hpp\"\n\n"
      "namespace corlune::context {\nnamespace {\n\n";
  const auto icons = strings_of(config.at("bundle").at("icons"), "bundle icons");
  code += view_array("kBundleIcons", icons);
  auto endpoints = strings_of(config.at("plugins").at("updater").at("endpoints"), "updater endpoints");
  // Exactly one updater endpoint is accepted, and endpoints[0] is the one emitted below.
  if (endpoints.size() != 1) throw Failure("the updater takes exactly one endpoint");
  code += manifest_code(manifests);
  code += view_array("kGrantWindows", grant.windows);
  code += view_array("kGrantWebviews", grant.webviews);
  code += view_array("kGrantRemote", grant.remote_origin_patterns);
  code += keys_code("kAllowed", expansion->allowed_runs);
  code += keys_code("kDenied", expansion->denied_runs);
  const std::uint32_t icon_size = 32;
  code += byte_array("kIcon", icon_pixels(icon_size));
  // ContextLiterals is filled positionally, so the order of the following lines must match its
  // fields. The object is a function-local static, built on the first call.
  code += "\n}  // namespace\n\nconst ContextLiterals& generated_literals() {\n"
          "  static const ContextLiterals literals{\n";
  code += "      " + literal(text_at(config, {"product_name"})) + ",\n";
  code += "      " + literal(version) + ",\n";
  code += "      " + literal(text_at(config, {"identifier"})) + ",\n";
  code += "      " + literal(text_at(config, {"app", "security", "csp"})) + ",\n";
  code += "      " + literal(text_at(config, {"build", "frontend_folder"})) + ",\n";
  code += "      " + span_of("kBundleIcons", icons.size(), "std::string_view") + ",\n";
  code += "      " + literal(endpoints[0]) + ",\n";
  code += "      " + literal(text_at(config, {"plugins", "updater", "pubkey"})) + ",\n";
  code += "      " + literal(text_at(config, {"package", "authors"})) + ",\n";
  code += "      " + literal(text_at(config, {"package", "description"})) + ",\n";
  code += "      " + literal(text_at(config, {"package", "name"})) + ",\n";
  code += "      " + span_of("kManifests", manifests.size(), "ManifestLiteral") + ",\n";
  code += "      GrantLiteral{" + span_of("kGrantWindows", grant.windows.size(), "std::string_view") + ", " +
          span_of("kGrantWebviews", grant.webviews.size(), "std::string_view") + ", " +
          (grant.local ? "true" : "false") + ", " +
          span_of("kGrantRemote", grant.remote_origin_patterns.size(), "std::string_view") + "},\n";
  code += "      " + span_of("kAllowed", expansion->allowed_runs.size(), "AccessKeyLiteral") + ",\n";
  code += "      " + span_of("kDenied", expansion->denied_runs.size(), "AccessKeyLiteral") + ",\n";
  code += "      true,\n";
  // Width and height both come from icon_size, matching the buffer icon_pixels produced.
  code += "      IconLiteral{std::span<const std::uint8_t>(kIcon, sizeof kIcon), " + std::to_string(icon_size) +
          ", " + std::to_string(icon_size) + "},\n";
  code += "      {},\n  };\n  return literals;\n}\n\n}  // namespace corlune::context\n";
  write_file(out, code);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Fewer than two arguments, or a libsodium initialisation failure, prints the usage line and
  // returns 2.
  if (argc < 2 || sodium_init() < 0) {
    std::cerr << "usage: ctxgen assets|context [--option value]...\n";
    return 2;
  }
  std::map<std::string, std::vector<std::string>> args;
  // Options are read in pairs starting at argv[2], each flag followed by one value. A repeated
  // flag adds values, so "--file a --file b" gives --file two entries, and a final flag with no
  // value after it is not recorded.
  for (int i = 2; i + 1 < argc; i += 2) args[argv[i]].push_back(argv[i + 1]);
  try {
    std::string mode = argv[1];
    // Each mode returns 0 on success; any thrown failure ends in the catch below with status 1.
    if (mode == "assets") return run_assets(args);
    if (mode == "context") return run_context(args);
    throw Failure("unknown mode " + mode);
  } catch (const std::exception& e) {
    std::cerr << "ctxgen: " << e.what() << "\n";
    return 1;
  }
}
