#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/facilities/updater/error.hpp"
#include "shell/facilities/updater/version.hpp"

namespace corlune::shell::updater {

// What the running program is, as the endpoint template and the platform
// keys name it.
struct Platform {
  std::string target;       // {{target}}, e.g. "linux"
  std::string arch;         // {{arch}}, e.g. "x86_64"
  std::string bundle_type;  // {{bundle_type}} and the kind in "<target>-<arch>-<kind>"
};

// The platform this build runs on (one place for the three strings).
Platform build_platform();

struct PackageRef {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Per-platform form when set; otherwise the single package below.
  std::optional<std::map<std::string, PackageRef>> platforms;
  std::optional<PackageRef> single;
};

// Parses `text` as JSON; a body that is not JSON gives nothing and sets
// `json_error` (the caller wraps it as a decoding error).
// A JSON value that is not a release manifest gives the manifest's error.
struct ManifestReading {
  bool is_json = false;
  std::string json_error;
  std::optional<ReleaseManifest> manifest;
  std::optional<UpdaterError> error;
};
ManifestReading read_release_manifest(std::string_view text);

// The package for `platform`: the single package, or "<t>-<a>-<kind>" then
// "<t>-<a>" of the per-platform form.
Result<PackageRef> choose_package(const ReleaseManifest& manifest, const Platform& platform);

// The endpoint template with its placeholders filled in.
std::string fill_template(std::string_view tpl, std::string_view current_version,
                          const Platform& platform);

// Bytes 0x00-0x1F, '+', 0x7F and >= 0x80 as %XX (upper-case hex).
std::string percent_encode_version(std::string_view text);

// Checks an RFC 3339 date-time; nothing on success, else the parser's text.
std::optional<std::string> check_rfc3339(std::string_view text);

// Parses an absolute URL; nothing on success, else the parser's text.
std::optional<std::string> check_absolute_url(const std::string& url);

// True when the URL's scheme is https (case-insensitive).
bool has_https_scheme(std::string_view url);

}  // namespace corlune::shell::updater
