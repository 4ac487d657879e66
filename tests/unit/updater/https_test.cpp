// The self-updater against a loopback HTTPS update server (run through
// run-with-server.sh: own network namespace, test CA in the trust bundle of
// that namespace only).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/facilities/updater/minisign.hpp"
#include "shell/facilities/updater/self_updater.hpp"
#include "test_support.hpp"

namespace {
using namespace corlune::shell::updater;
using namespace updater_test;
using nlohmann::json;

// The path the endpoint template expands to with the fixture's settings: target linux, arch x86_64
// and running version 0.4.28.
const std::string kCheckPath = "/api/desktop/update/linux/x86_64/0.4.28";

class UpdaterEndpoint : public ::testing::Test {
 protected:
  // Every test starts with an empty request log and no routes. It also starts with an install
  // folder holding an executable, the .corlune-app marker and VERSION "old". The facility points
  // at that executable and is given the test key.
  void SetUp() override {
    // Without the server that run-with-server.sh starts there is nothing to talk to, so the
    // fixture skips rather than fails.
    if (!UpdateServer::available()) GTEST_SKIP() << "run through run-with-server.sh";
    UpdateServer::clear_log();
    UpdateServer::set_routes("{}");
    parent_ = dir_.path() / "inst";
    install_ = parent_ / "Corlune";
    // A copy of /bin/true with "old" appended, so it is still runnable and a replacement can be
    // told apart.
    write_file(install_ / "corlune", read_file("/bin/true") + "old", 0755);
    write_file(install_ / ".corlune-app", "");
    write_file(install_ / "VERSION", "old");
    facility_.settings = {{"endpoints", {endpoint()}}, {"pubkey", test_keys().pubkey_b64()}};
    facility_.current_version = "0.4.28";
    facility_.exe = install_ / "corlune";
  }

  // The updater fills in the placeholders; with the fixture's settings this gives kCheckPath on
  // the test server.
  static std::string endpoint() {
    return UpdateServer::base() + "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}";
  }
  // Builds a manifest listing one platform, linux-x86_64, with the given download address and
  // signature.
  static std::string manifest(const std::string& version, const std::string& url,
                              const std::string& signature = "c2ln") {
    return json{{"version", version}, {"notes", "Notes"}, {"pub_date", "2026-01-02T03:04:05Z"},
                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
        .dump();
  }
  // Replaces the server's whole route table with `r`.
  static void routes(const json& r) { UpdateServer::set_routes(r.dump()); }

  // "none", "update <version> <url>" or "error: <text>".
  std::string check() {
    // get_self_updater fails on bad settings before any request. check_for_release then asks the
    // endpoints, and an empty optional means no newer release.
    auto u = get_self_updater(facility_);
    if (!u) return "error: " + u.error().display_text();
    auto r = u.value().check_for_release();
    if (!r) return "error: " + r.error().display_text();
    if (!r.value()) return "none";
    return "update " + r.value()->version + " " + r.value()->download_url;
  }

  // The server logs one JSON line per request it received, with the request's path and its headers
  // as name/value pairs.
  std::vector<json> requests() {
    std::vector<json> out;
    for (const auto& l : UpdateServer::log_lines()) out.push_back(json::parse(l));
    return out;
  }

  TempDir dir_;
  fs::path parent_, install_;
  SelfUpdaterFacility facility_;
};

// A 204 means no update, after exactly one request.
TEST_F(UpdaterEndpoint, CheckRequestLineAndHeaders) {
  routes({{kCheckPath, {{"status", 204}}}});
  EXPECT_EQ(check(), "none");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], kCheckPath);
  std::map<std::string, std::string> headers;
  for (const auto& h : reqs[0]["headers"]) headers[h[0]] = h[1];
  EXPECT_EQ(headers["Accept"], "application/json");
  EXPECT_EQ(headers["User-Agent"], "corlune-self-updater/0.4.28");
  // Nothing else: no compression asked for, no extra headers.
  EXPECT_EQ(headers.size(), 3u) << reqs[0].dump();
  // Host, added by the client, is the third header besides Accept and User-Agent, which the size
  // check above allows.
  EXPECT_EQ(headers.count("Host"), 1u);
}

// The "+" of build metadata is percent-encoded when the version fills the path, so 1.2.3+7 asks
// for 1.2.3%2B7.
TEST_F(UpdaterEndpoint, RunningVersionWithBuildMetadataIsEncoded) {
  facility_.current_version = "1.2.3+7";
  routes({{"/api/desktop/update/linux/x86_64/1.2.3%2B7", {{"status", 204}}}});
  EXPECT_EQ(check(), "none");
  EXPECT_EQ(requests().at(0)["path"], "/api/desktop/update/linux/x86_64/1.2.3%2B7");
}

// An expected text ending in "*" is a prefix, and that error must also quote the check address.
TEST_F(UpdaterEndpoint, AnswersTable) {
  const std::string base = UpdateServer::base();
  const std::string url = base + kCheckPath;
  const struct {
    const char* name;
    json route;
    std::string expected;  // a prefix when it ends in "*"
  } cases[] = {
      {"204", {{"status", 204}}, "none"},
      {"404", {{"status", 404}}, "error: Could not fetch a valid release JSON from the remote"},
      {"500 with a manifest body", {{"status", 500}, {"body", manifest("9.0.0", "https://h/p")}},
       "error: Could not fetch a valid release JSON from the remote"},
      {"html", {{"status", 200}, {"body", "<html>hello</html>"}, {"type", "text/html"}},
       "error: error decoding response body: *"},
      {"same version", {{"status", 200}, {"body", manifest("0.4.28", "https://h/p")}}, "none"},
      {"older", {{"status", 200}, {"body", manifest("0.4.27", "https://h/p")}}, "none"},
      {"newer with v", {{"status", 200}, {"body", manifest("vv0.5.0", "https://h/p")}},
       "update 0.5.0 https://h/p"},
      {"other platforms only, older",
       {{"status", 200},
        {"body", json{{"version", "0.1.0"},
                      {"platforms", {{"linux-aarch64", {{"url", "https://h/p"}, {"signature", "s"}}}}}}
                     .dump()}},
       "error: None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in "
       "the response `platforms` object"},
      {"manifest error", {{"status", 200}, {"body", R"({"version":"0.5.0","version":"0.5.0"})"}},
       "error: duplicate field `version`"},
      {"redirect to https", {{"redirect", base + "/moved"}}, "update 0.6.0 https://h/moved"},
      {"redirect to http", {{"redirect", "http://127.0.0.1:9/x"}},
       "error: error sending request: *"},
  };
  // Each case rewrites the routes, so no earlier answer leaks in. A non-success status gives the
  // same fetch error whatever its body. An equal or older version gives "none", and the leading
  // "v"s are dropped from the version reported. A manifest without this platform fails even when
  // its version is older. A redirect is followed to https but not to plain http.
  for (const auto& c : cases) {
    routes({{kCheckPath, c.route},
            {"/moved", {{"status", 200}, {"body", manifest("0.6.0", "https://h/moved")}}}});
    std::string got = check();
    if (c.expected.back() == '*') {
      // Only the text before the star is compared, and it must start the result at position 0.
      EXPECT_EQ(got.rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u) << c.name << ": " << got;
      EXPECT_NE(got.find(" for url (" + url + ")"), std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

// The release manifest is read up to a fixed size; a longer or endless body
// is a body that cannot be read.
TEST_F(UpdaterEndpoint, ManifestBodyIsCapped) {
  const std::string url = UpdateServer::base() + kCheckPath;
  // The whole expected error: the limit in bytes and the check address.
  const std::string too_long = "error: error reading response body: the body is larger than " +
                               std::to_string(kMaxManifestBytes) + " bytes for url (" + url + ")";
  const std::string valid = manifest("0.5.0", "https://h/p");
  // Pads the valid manifest with trailing spaces, which JSON ignores, to exactly `size` bytes.
  // `size` must be at least the manifest's own length.
  auto padded = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
  const struct {
    const char* name;
    json route;
    std::string expected;
  } cases[] = {
      {"exactly the limit", {{"status", 200}, {"body", padded(kMaxManifestBytes)}}, "update 0.5.0 https://h/p"},
      {"one byte more", {{"status", 200}, {"body", padded(kMaxManifestBytes + 1)}}, too_long},
      {"one byte more, no length", {{"status", 200}, {"body", padded(kMaxManifestBytes + 1)}, {"length", false}},
       too_long},
      {"endless", {{"endless", " "}}, too_long},
  };
  // The limit is inclusive. kMaxManifestBytes bytes still parse; one byte more fails the same way
  // whether the server declares the length, leaves it out, or never ends the body.
  for (const auto& c : cases) {
    routes({{kCheckPath, c.route}});
    EXPECT_EQ(check(), c.expected) << c.name;
  }
}

// An address echoed in an error text is quoted whole up to 2,048
// characters, so a signed download address stays whole; a longer one is cut
// there, then "…". Check and download alike.
TEST_F(UpdaterEndpoint, AddressesInErrorsAreQuotedUpToTheLimit) {
  // Nothing is expected to answer on port 1, so each request fails while sending and the error
  // quotes the address.
  const std::string unreachable = "https://127.0.0.1:1/";
  // A download address signed by a storage service: about 1,100 characters.
  const std::string signed_address =
      unreachable + "releases/corlune-0.5.0.tar.gz?X-Amz-Algorithm=AWS4-HMAC-SHA256"
      "&X-Amz-Credential=AKIAEXAMPLE%2F20260102%2Feu-west-1%2Fs3%2Faws4_request"
      "&X-Amz-Date=20260102T030405Z&X-Amz-Expires=3600&X-Amz-Security-Token=" +
      std::string(900, 'T') + "&X-Amz-SignedHeaders=host&X-Amz-Signature=" + std::string(64, 'e');
  // 5000 more characters after the 20-character prefix, far past the 2048 limit.
  const std::string too_long = unreachable + std::string(5000, 'a');
  // The expected quote: the first 2048 characters, then the ellipsis.
  const std::string cut = too_long.substr(0, 2048) + "\xe2\x80\xa6";
  const fs::path package = dir_.path() / "p.tar.gz";
  write_file(package, "p");
  // A one-byte package signed with a version comment, so the check's answer is accepted and the
  // download request is really made.
  const std::string signature = sign(test_keys(), package, "version:0.5.0");
  const struct {
    const char* name;
    std::string endpoint;  // the check's address, or
    std::string package;   // the package's address
    std::string quoted;
  } cases[] = {
      {"check, signed address", signed_address, "", signed_address},
      {"check, too long", too_long, "", cut},
      {"download, signed address", "", signed_address, signed_address},
      {"download, too long", "", too_long, cut},
  };
  // Check cases put the address straight into the endpoint list. Download cases serve a manifest
  // whose package address is the one to be quoted.
  for (const auto& c : cases) {
    std::string got;
    if (!c.endpoint.empty()) {
      facility_.settings["endpoints"] = {c.endpoint};
      got = check();
      // Strips the seven characters of "error: ", so both branches yield the bare error text.
      got = got.rfind("error: ", 0) == 0 ? got.substr(7) : "unexpected: " + got;
    } else {
      facility_.settings["endpoints"] = {endpoint()};
      routes({{kCheckPath, {{"status", 200}, {"body", manifest("0.5.0", c.package, signature)}}}});
      // value() and the assertion need the check to succeed with an update before the download is
      // tried.
      auto u = get_self_updater(facility_).value().check_for_release();
      ASSERT_TRUE(u.ok() && u.value()) << c.name;
      auto s = u.value()->fetch_and_install_release(nullptr, nullptr);
      got = s ? "ok" : s.error().display_text();
    }
    const std::string tail = " for url (" + c.quoted + ")";
    EXPECT_EQ(got.rfind("error sending request: ", 0), 0u) << c.name << ": " << got;
    // Guards the substr below: the text must be longer than the tail it has to end with.
    ASSERT_GT(got.size(), tail.size()) << c.name;
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << c.name;
  }
}

// Routes /r0 to /r11 each redirect to the next number, and /r12 serves the manifest. Starting at
// /r3, the hops are check to /r3, then /r3 to /r4 and on up to /r11 to /r12: ten redirects.
// Starting at /r2 adds one more, eleven, which the client refuses.
TEST_F(UpdaterEndpoint, RedirectsAreFollowedTenTimesAtMost) {
  const std::string base = UpdateServer::base();
  json r = json::object();
  for (int i = 0; i < 12; ++i) r["/r" + std::to_string(i)] = {{"redirect", base + "/r" + std::to_string(i + 1)}};
  r["/r12"] = {{"status", 200}, {"body", manifest("0.5.0", "https://h/p")}};
  // Ten redirects reach the manifest, eleven do not.
  r[kCheckPath] = {{"redirect", base + "/r3"}};
  routes(r);
  EXPECT_EQ(check(), "update 0.5.0 https://h/p");
  r[kCheckPath] = {{"redirect", base + "/r2"}};
  routes(r);
  std::string got = check();
  EXPECT_NE(got.find("Maximum (10) redirects followed"), std::string::npos) << got;
}

// Endpoints are tried in order. An unreachable one (no request logged), a 404 or an invalid
// manifest moves on to the next. A 204 or a body that is not JSON ends the check. In the second
// case the reported text is the first endpoint's manifest error, not the later 404.
TEST_F(UpdaterEndpoint, SeveralEndpoints) {
  const std::string base = UpdateServer::base();
  const std::string good = manifest("0.5.0", "https://h/p");
  const struct {
    const char* name;
    std::vector<std::string> endpoints;
    std::string expected;
    size_t requests;
  } cases[] = {
      {"first unreachable", {"https://127.0.0.1:1/x", base + "/good"}, "update 0.5.0 https://h/p", 1},
      {"first invalid, second 404", {base + "/invalid", base + "/missing"}, "error: missing field `version`", 2},
      {"first 404, second good", {base + "/missing", base + "/good"}, "update 0.5.0 https://h/p", 2},
      {"first not json ends the check", {base + "/html", base + "/good"}, "error: error decoding", 1},
      {"first 204 ends the check", {base + "/none", base + "/good"}, "none", 1},
      {"all unreachable", {"https://127.0.0.1:1/x", "https://127.0.0.1:2/y"}, "error: error sending request", 0},
  };
  // Paths not in this table, such as /missing, are what the cases count as a 404.
  routes({{"/good", {{"status", 200}, {"body", good}}},
          {"/invalid", {{"status", 200}, {"body", R"({"notes":"x"})"}}},
          {"/html", {{"status", 200}, {"body", "<p>"}}},
          {"/none", {{"status", 204}}}});
  for (const auto& c : cases) {
    // The log is cleared per case, so the request count covers only that case.
    UpdateServer::clear_log();
    facility_.settings["endpoints"] = c.endpoints;
    std::string got = check();
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.name << ": " << got;
    EXPECT_EQ(requests().size(), c.requests) << c.name;
  }
}

// Each settings error is reported before any request: endpoints empty or absent, a plain http
// address, or a port out of range.
TEST_F(UpdaterEndpoint, SettingsAndTemplateErrors) {
  const struct {
    json settings;
    std::string expected;
  } cases[] = {
      {json{{"endpoints", json::array()}, {"pubkey", "k"}}, "error: Updater does not have any endpoints set."},
      {json(nullptr), "error: Updater does not have any endpoints set."},
      {json{{"endpoints", {"http://127.0.0.1/{{target}}"}}},
       "error: The configured updater endpoint must use a secure protocol like `https`."},
      {json{{"endpoints", {"https://127.0.0.1:99999/{{target}}"}}}, "error: Port number *"},
  };
  for (const auto& c : cases) {
    facility_.settings = c.settings;
    std::string got = check();
    if (c.expected.back() == '*') {
      EXPECT_EQ(got.rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
  // No case reached the server.
  EXPECT_TRUE(requests().empty());
}

// Download, verification and install through one AvailableUpdate.
class UpdaterDownload : public UpdaterEndpoint {
 protected:
  void SetUp() override {
    // The base SetUp may skip; returning early keeps a skipped test from building a package.
    UpdaterEndpoint::SetUp();
    if (IsSkipped()) return;
    package_ = dir_.path() / "corlune-0.5.0.tar.gz";
    // A gzipped tar of an app folder that the tests expect to leave VERSION reading "new" once
    // installed. It is signed with a comment naming its file and version 0.5.0.
    make_tgz(package_, app_entries("Corlune", "new"));
    signature_ = sign(test_keys(), package_, "timestamp:1\tfile:corlune-0.5.0.tar.gz\tversion:0.5.0");
  }

  // Serves the manifest and `package_route` at /pkg; runs the whole install.
  std::string install(json package_route, const std::string& url_path = "/pkg") {
    // The manifest always offers 0.5.0 at `url_path` with the current signature_, so a case can
    // change signature_ before calling. /to-http redirects to plain http.
    routes({{kCheckPath, {{"status", 200}, {"body", manifest("0.5.0", UpdateServer::base() + url_path, signature_)}}},
            {"/pkg", package_route},
            {"/to-http", {{"redirect", "http://127.0.0.1:9/pkg"}}}});
    return install_prepared();
  }
  std::string install_prepared() {
    // Resets the progress record, so each call sees only its own pieces. The result is "ok",
    // "none" or an error text without an "error: " prefix.
    chunks_.clear();
    finished_ = 0;
    auto u = get_self_updater(facility_);
    if (!u) return u.error().display_text();
    auto r = u.value().check_for_release();
    if (!r) return r.error().display_text();
    if (!r.value()) return "none";
    // The first callback records each piece's length and the declared total (empty without one).
    // The second counts finish calls.
    auto s = r.value()->fetch_and_install_release(
        [this](std::uint64_t len, std::optional<std::uint64_t> total) { chunks_.push_back({len, total}); },
        [this] { ++finished_; });
    return s ? "ok" : s.error().display_text();
  }
  json file_route() const { return {{"file", package_.string()}}; }

  fs::path package_;
  std::string signature_;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks_;
  int finished_ = 0;
};

TEST_F(UpdaterDownload, InstallsAVerifiedPackage) {
  // Two requests follow, the check and then the download, this time with a binary Accept header.
  // Every progress call carries the package size as its total, and the lengths add up to it.
  EXPECT_EQ(install(file_route()), "ok");
  EXPECT_EQ(read_file(install_ / "VERSION"), "new");
  EXPECT_TRUE(leftovers(parent_).empty());
  EXPECT_EQ(finished_, 1);
  std::uint64_t sum = 0;
  for (const auto& [len, total] : chunks_) {
    sum += len;
    EXPECT_EQ(total, fs::file_size(package_));
  }
  EXPECT_EQ(sum, fs::file_size(package_));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["path"], "/pkg");
  std::map<std::string, std::string> headers;
  for (const auto& h : reqs[1]["headers"]) headers[h[0]] = h[1];
  EXPECT_EQ(headers["Accept"], "application/octet-stream");
  EXPECT_EQ(headers["User-Agent"], "corlune-self-updater/0.4.28");
  EXPECT_EQ(headers.size(), 3u);
}

TEST_F(UpdaterDownload, PiecesAndContentLength) {
  // 2500 bytes in pieces of 1000, 1000 and 500: the callback sees them as
  // they come; the bytes are no package, so nothing is installed.
  fs::path blob = dir_.path() / "blob";
  // "chunks" lists piece sizes and the rest follows as one more piece: 1000 + 1000 + 500 = 2500.
  // The delay makes each piece its own callback.
  write_file(blob, std::string(2500, 'x'));
  const auto before = snapshot(install_);
  EXPECT_EQ(install({{"file", blob.string()}, {"chunks", {1000, 1000}}, {"delay", 0.3}}),
            "The signature verification failed");
  ASSERT_EQ(chunks_.size(), 3u);
  EXPECT_EQ(chunks_[0], std::make_pair(std::uint64_t{1000}, std::optional<std::uint64_t>{2500}));
  EXPECT_EQ(chunks_[1], std::make_pair(std::uint64_t{1000}, std::optional<std::uint64_t>{2500}));
  EXPECT_EQ(chunks_[2], std::make_pair(std::uint64_t{500}, std::optional<std::uint64_t>{2500}));
  // The failed verification left the folder as it was, with nothing beside it.
  EXPECT_EQ(snapshot(install_), before);
  EXPECT_TRUE(leftovers(parent_).empty());

  // Chunked: no length in any call; a length that is no number: none either.
  EXPECT_EQ(install({{"file", package_.string()}, {"chunked", true}, {"chunks", {700}}, {"delay", 0.2}}), "ok");
  // Chunked transfer gives at least two calls, and none carries a total.
  ASSERT_GE(chunks_.size(), 2u);
  for (const auto& c : chunks_) EXPECT_FALSE(c.second);
}

TEST_F(UpdaterDownload, FailuresInstallNothing) {
  // One bit flipped in the middle, so the bytes no longer match what was signed.
  std::string tampered = read_file(package_);
  tampered[tampered.size() / 2] ^= 1;
  fs::path bad = dir_.path() / "tampered.tar.gz";
  write_file(bad, tampered);
  const std::string base = UpdateServer::base();
  const struct {
    const char* name;
    json route;
    std::string url_path;
    std::string expected;  // prefix when it ends in "*"
    bool chunks;
  } cases[] = {
      {"404", {{"status", 404}}, "/pkg", "`Download request failed with status: 404 Not Found`", false},
      {"503", {{"status", 503}, {"body", "busy"}}, "/pkg", "`Download request failed with status: 503 Service Unavailable`", false},
      {"tampered", {{"file", bad.string()}}, "/pkg", "The signature verification failed", true},
      {"cut mid-download", {{"file", package_.string()}, {"cut_after", 3000}, {"chunks", {2000}}}, "/pkg",
       "error reading response body: *", true},
      {"redirect to http", {{"status", 404}}, "/to-http", "error sending request: *", false},
      // libcurl refuses a length that is no number outright (the length is
      // not merely left out): the download fails.
      {"content length not a number", {{"file", package_.string()}, {"length", "abc"}}, "/pkg",
       "error sending request: *", false},
  };
  // Every failing case must leave the folder as it is now. `chunks` says whether body bytes
  // reached the progress callback: none for an error status or a refused redirect, some for a
  // tampered or cut body.
  const auto before = snapshot(install_);
  for (const auto& c : cases) {
    std::string got = install(c.route, c.url_path);
    if (c.expected.back() == '*') {
      EXPECT_EQ(got.rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u) << c.name << ": " << got;
      EXPECT_NE(got.find(" for url (" + base + c.url_path + ")"), std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    EXPECT_EQ(!chunks_.empty(), c.chunks) << c.name;
    EXPECT_EQ(snapshot(install_), before) << c.name;
    EXPECT_TRUE(leftovers(parent_).empty()) << c.name;
  }
  // A package address that is not https is refused before any request.
  routes({{kCheckPath, {{"status", 200}, {"body", manifest("0.5.0", "http://127.0.0.1:9/pkg", signature_)}}}});
  // With a plain http package address the protocol is refused, so the error quotes that address
  // and the folder is untouched.
  std::string got = install_prepared();
  EXPECT_EQ(got, "error sending request: Protocol \"http\" not supported or disabled in libcurl for url "
                 "(http://127.0.0.1:9/pkg)");
  EXPECT_EQ(snapshot(install_), before);
}

TEST_F(UpdaterDownload, OnlyAnInstallFolderChecksAndInstalls) {
  // A folder without the marker file (a build folder, /usr/bin) is never
  // replaced, and the program run from it asks the endpoint nothing.
  const std::string kNoPath = "Failed to determine updater package extract path.";
  // install_prepared returns kNoPath bare, while check() adds "error: ".
  const std::string kUpdate = "update 0.5.0 " + UpdateServer::base() + "/pkg";
  fs::create_directories(dir_.path() / "bin");
  write_file(dir_.path() / "bin" / "corlune", read_file("/bin/true"), 0755);
  routes({{kCheckPath, {{"status", 200}, {"body", manifest("0.5.0", UpdateServer::base() + "/pkg", signature_)}}},
          {"/pkg", file_route()}});
  const struct {
    const char* name;
    fs::path exe;
    std::string check, install;
    size_t requests;  // check, then the install's check and download
  } cases[] = {
      {"folder without the marker", dir_.path() / "bin" / "corlune", "error: " + kNoPath, kNoPath, 0},
      {"root folder", "/corlune", "error: " + kNoPath, kNoPath, 0},
      {"folder with the marker", install_ / "corlune", kUpdate, "ok", 3},
  };
  // Without a marker, neither the check nor the install asks anything, so there are 0 requests.
  // With the marker there are 3: the check, the install's own check and the download. Progress
  // stays empty exactly when no request was made.
  for (const auto& c : cases) {
    UpdateServer::clear_log();
    facility_.exe = c.exe;
    EXPECT_EQ(check(), c.check) << c.name;
    EXPECT_EQ(install_prepared(), c.install) << c.name;
    EXPECT_EQ(requests().size(), c.requests) << c.name;
    EXPECT_EQ(chunks_.empty(), c.requests == 0) << c.name;
    EXPECT_TRUE(leftovers(dir_.path()).empty()) << c.name;
    EXPECT_TRUE(leftovers(parent_).empty()) << c.name;
  }
  // Only the marked folder was replaced.
  EXPECT_EQ(read_file(install_ / "VERSION"), "new");
}

TEST_F(UpdaterDownload, FullAndReadOnlyDisks) {
  // This test process has a mount namespace of its own (run-with-server.sh).
  fs::path small = dir_.path() / "small";
  fs::create_directories(small);
  // A 200k tmpfs cannot hold the 1 MiB download, so storing it fails with error 28 and the folder
  // must be unchanged.
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=200k"), 0);
  fs::copy(install_, small / "Corlune", fs::copy_options::recursive);
  facility_.exe = small / "Corlune" / "corlune";
  fs::path big = dir_.path() / "big";
  write_file(big, std::string(1 << 20, 'b'));
  const auto before = snapshot(small);
  EXPECT_EQ(install({{"file", big.string()}}), "No space left on device (os error 28)");
  EXPECT_EQ(snapshot(small), before);

  // Once read-only, the install fails before downloading: only the check request is logged and no
  // progress arrives.
  ASSERT_EQ(mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=200k"), 0);
  UpdateServer::clear_log();
  EXPECT_EQ(install(file_route()), "Read-only file system (os error 30)");
  EXPECT_TRUE(chunks_.empty());
  EXPECT_EQ(requests().size(), 1u);  // the check only; nothing downloaded
  EXPECT_EQ(snapshot(small), before);
  // Unmounted so the temporary folder can be removed afterwards.
  umount(small.c_str());
}

// Two installs that each end in a restart: the second finds the folder
// closed by the first and swaps nothing, so the version that restarts is
// the one the first installed.
TEST_F(UpdaterDownload, TwoInstallsAtOnce) {
  // The pause after the first 4000 bytes makes the two installs overlap.
  routes({{kCheckPath, {{"status", 200}, {"body", manifest("0.5.0", UpdateServer::base() + "/pkg", signature_)}}},
          {"/pkg", {{"file", package_.string()}, {"chunks", {4000}}, {"delay", 0.2}}}});
  std::string a, b;
  auto one = [&](std::string* out) {
    auto u = get_self_updater(facility_).value().check_for_release();
    auto s = u.value()->fetch_and_install_release(nullptr, nullptr);
    *out = s ? "ok" : s.error().display_text();
  };
  std::thread t1(one, &a);
  std::thread t2(one, &b);
  t1.join();
  t2.join();
  // One install succeeds; the other gets kRestarting and swaps nothing.
  EXPECT_EQ(std::multiset<std::string>({a, b}), std::multiset<std::string>({"ok", kRestarting}));
  EXPECT_EQ(read_file(install_ / "VERSION"), "new");
  EXPECT_TRUE(leftovers(parent_).empty());
}

// The signature is tested on the bytes as they arrive (prehashed) or on the
// whole file (legacy), always before anything is unpacked: an archive that
// would be refused while unpacking fails with the signature's text, and
// nothing lands outside.
TEST_F(UpdaterDownload, SignatureIsTestedBeforeAnythingIsUnpacked) {
  const fs::path escaped = dir_.path() / "escaped";
  const fs::path hostile = dir_.path() / "hostile.tar.gz";
  // An archive holding an entry that climbs out to `escaped`. signature_ was made for package_,
  // not for this archive, so the signature check must fail before anything is unpacked.
  make_tgz(hostile, app_entries("Corlune", "evil", {{"Corlune/../../escaped", 'f', 0644, "x"}}));
  std::string late = read_file(package_);
  // The byte 10 from the end lands in the last piece served, so the verdict must wait for the end
  // of the body.
  late[late.size() - 10] ^= 0x01;
  const fs::path tampered_late = dir_.path() / "late.tar.gz";
  write_file(tampered_late, late);
  const std::string comment = "timestamp:1\tfile:corlune-0.5.0.tar.gz\tversion:0.5.0";
  const std::string prehashed = signature_;
  // The last argument of sign chooses the legacy form, which is checked on the whole file.
  const std::string legacy = sign(test_keys(), package_, comment, true);
  const struct {
    const char* name;
    fs::path served;
    std::string signature;
    json extra;
    std::string expected;
  } cases[] = {
      {"hostile archive, prehashed signature", hostile, prehashed, json::object(),
       "The signature verification failed"},
      {"hostile archive, legacy signature", hostile, legacy, json::object(),
       "The signature verification failed"},
      {"byte changed in the last piece", tampered_late, prehashed, {{"chunks", {4000, 4000}}, {"delay", 0.1}},
       "The signature verification failed"},
      {"chunked, no length", package_, prehashed, {{"chunked", true}, {"chunks", {1000}}}, "ok"},
      {"legacy signature", package_, legacy, {{"chunks", {3000}}}, "ok"},
  };
  int n = 0;
  for (const auto& c : cases) {
    json route = c.extra;
    route["file"] = c.served.string();
    signature_ = c.signature;
    // An install that restarts stops further swaps into its folder for the
    // rest of the process: each case gets a folder of its own.
    parent_ = dir_.path() / ("inst-" + std::to_string(++n));
    install_ = parent_ / "Corlune";
    write_file(install_ / "corlune", read_file("/bin/true") + "old", 0755);
    write_file(install_ / ".corlune-app", "");
    // The executable moves with the folder, so the updater finds this case's folder.
    facility_.exe = install_ / "corlune";
    write_file(install_ / "VERSION", "old");
    const auto before = snapshot(install_);
    EXPECT_EQ(install(route), c.expected) << c.name;
    // The whole package was fetched first, as without streaming.
    std::uint64_t sum = 0;
    for (const auto& [len, total] : chunks_) sum += len;
    // The progress lengths add up to the served file's size even when verification fails.
    EXPECT_EQ(sum, fs::file_size(c.served)) << c.name;
    EXPECT_EQ(finished_, 1) << c.name;
    if (c.expected == "ok") {
      EXPECT_EQ(read_file(install_ / "VERSION"), "new") << c.name;
    } else {
      EXPECT_EQ(snapshot(install_), before) << c.name;
    }
    // The hostile entry never landed outside the folder.
    EXPECT_FALSE(fs::exists(escaped)) << c.name;
    EXPECT_TRUE(leftovers(parent_).empty()) << c.name;
  }
}

// A signature that cannot be decoded at all fails with the text the test of
// the whole package gives, and the package is never asked for: no download
// request, no progress, nothing installed.
TEST_F(UpdaterDownload, UndecodableSignatureFailsBeforeTheDownload) {
  // signature_ is Base64 of a text whose line after the first newline is itself Base64. The
  // variants below break it at different layers.
  const std::string text = decode_base64(signature_).value();
  std::string not_utf8 = text;
  // 0xff never appears in UTF-8, so this text fails that decoding once the outer Base64 is undone.
  not_utf8[0] = '\xff';
  // The first 100 characters of the second line are decoded, one byte is changed, and the result
  // is re-encoded and put back. The case expects this to read as another algorithm.
  std::string raw = decode_base64(text.substr(text.find('\n') + 1, 100)).value();
  raw[1] = 'x';
  std::string other_algorithm = text;
  other_algorithm.replace(text.find('\n') + 1, 100, base64(raw));
  TempDir other;
  // A signature by a freshly made key pair, well formed but not for the configured public key.
  const std::string other_key =
      sign(make_keys(other.path()), package_, "timestamp:1\tfile:corlune-0.5.0.tar.gz\tversion:0.5.0");
  const struct {
    const char* name;
    std::string signature;
    std::string expected;
  } cases[] = {
      {"not Base64", "abc$", "invalid Base64 text: unexpected character at offset 3"},
      {"not UTF-8", base64(not_utf8),
       "The signature " + base64(not_utf8) +
           " could not be decoded, please check if it is a valid base64 string. The signature "
           "must be the contents of the `.sig` file generated by the packaging tool, as a string."},
      {"not minisign data", base64(text.substr(0, text.find('\n') + 1)), "Invalid encoding in minisign data"},
      {"another algorithm", base64(other_algorithm),
       "This signature algorithm is not supported by this implementation"},
      {"another key", other_key, "The signature was created with a different key than the one provided"},
  };
  const auto before = snapshot(install_);
  for (const auto& c : cases) {
    UpdateServer::clear_log();
    signature_ = c.signature;
    EXPECT_EQ(install(file_route()), c.expected) << c.name;
    // The same text as the test of the whole package gives.
    auto whole = verify_package_file(package_, c.signature, test_keys().pubkey_b64(), "0.5.0");
    EXPECT_EQ(whole.ok() ? "ok" : whole.error().display_text(), c.expected) << c.name;
    std::vector<std::string> paths;
    for (const auto& r : requests()) paths.push_back(r["path"]);
    // Only the check request was made; the package was never asked for.
    EXPECT_EQ(paths, std::vector<std::string>{kCheckPath}) << c.name;
    EXPECT_TRUE(chunks_.empty()) << c.name;
    EXPECT_EQ(finished_, 0) << c.name;
    EXPECT_EQ(snapshot(install_), before) << c.name;
    EXPECT_TRUE(leftovers(parent_).empty()) << c.name;
  }
  // The same road with the real signature asks for the package.
  UpdateServer::clear_log();
  // The same steps with a valid signature do request /pkg.
  signature_ = sign(test_keys(), package_, "timestamp:1\tfile:corlune-0.5.0.tar.gz\tversion:0.5.0");
  EXPECT_EQ(install(file_route()), "ok");
  std::vector<std::string> paths;
  for (const auto& r : requests()) paths.push_back(r["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{kCheckPath, "/pkg"}));
}

// What the download hands on as stored is exactly what it wrote, in order,
// also when the body breaks off.
TEST_F(UpdaterDownload, StoredPiecesAreTheFileInOrder) {
  const std::string body = read_file(package_);
  const struct {
    const char* name;
    json route;
    bool ok;
  } cases[] = {
      {"with a length", {{"file", package_.string()}, {"chunks", {1000, 3000}}}, true},
      {"chunked", {{"file", package_.string()}, {"chunked", true}, {"chunks", {777}}}, true},
      {"cut mid-body", {{"file", package_.string()}, {"cut_after", 3000}, {"chunks", {2000}}}, false},
  };
  for (const auto& c : cases) {
    routes({{"/pkg", c.route}});
    const fs::path out = dir_.path() / "download";
    // Removed first because O_EXCL refuses an existing file.
    fs::remove(out);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string stored;
    size_t pieces = 0;
    // http_download writes the body to `fd` and passes each piece to the callback.
    Status s = http_download(UpdateServer::base() + "/pkg", fd, nullptr, {},
                             [&](std::string_view piece) {
                               stored += piece;
                               ++pieces;
                             });
    ::close(fd);
    EXPECT_EQ(s.ok(), c.ok) << c.name;
    // What the callback saw matches what is in the file, so pieces are passed on as written and in
    // order.
    EXPECT_EQ(stored, read_file(out)) << c.name;
    EXPECT_GE(pieces, 2u) << c.name;
    if (c.ok) {
      EXPECT_EQ(stored, body) << c.name;
    } else {
      // On a cut body, the bytes passed on are a strict prefix of the package.
      EXPECT_EQ(stored, body.substr(0, stored.size())) << c.name;
      EXPECT_LT(stored.size(), body.size()) << c.name;
    }
  }
}

// A server that stops sending is given up after the stall limit (30 s).
TEST_F(UpdaterDownload, StalledServer) {
  const auto before = snapshot(install_);
  // The server sends 2000 bytes and then nothing, so the download ends after the stall limit with
  // the too-slow error.
  std::string got = install({{"file", package_.string()}, {"stall_after", 2000}});
  EXPECT_EQ(got.rfind("error reading response body: ", 0), 0u) << got;
  EXPECT_NE(got.find("Operation too slow"), std::string::npos) << got;
  EXPECT_EQ(snapshot(install_), before);
  EXPECT_TRUE(leftovers(parent_).empty());
}

// Servers that never answer: one accepts the connection and never answers
// the TLS handshake, for the check and for the download alike, one reads
// the request and never answers it. Each wait ends after the stall limit
// with the client's timeout text. The test's time limit in CMake (120 s)
// lies well below libcurl's default connect timeout of 300 s, which a
// handshake would wait without the stall limit.
// The cases run at the same time, so the suite waits the limit once.
TEST_F(UpdaterDownload, StalledBeforeTheAnswer) {
  // Binding port 0 lets the kernel pick a free port, which getsockname reads back.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes the TCP handshake for queued connections; nobody
  // ever reads the ClientHello.
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const auto before = snapshot(install_);

  auto check_at = [&](const std::string& base) {
    // Works on a copy, so changing its endpoints leaves facility_, which the download thread uses,
    // untouched.
    SelfUpdaterFacility f = facility_;
    f.settings["endpoints"] = {base + "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}"};
    auto r = get_self_updater(f).value().check_for_release();
    return r ? "no error" : r.error().display_text();
  };
  const std::string unanswered = UpdateServer::base() + "/unanswered";
  // The main check path serves a manifest whose package sits on the silent listener. The
  // /unanswered check route takes the request and never answers.
  routes({{kCheckPath, {{"status", 200}, {"body", manifest("0.5.0", silent + "/pkg", signature_)}}},
          {"/unanswered" + kCheckPath, {{"silent", true}}}});

  std::string check_result, download_result, request_result;
  // The three waits run in parallel, so the suite waits out the stall limit once instead of three
  // times.
  std::thread check_thread([&] { check_result = check_at(silent); });
  std::thread download_thread([&] { download_result = install_prepared(); });
  std::thread request_thread([&] { request_result = check_at(unanswered); });
  check_thread.join();
  download_thread.join();
  request_thread.join();
  ::close(listener);

  // A handshake that is never answered ends with the SSL connection timeout. A request that is
  // never answered ends with the too-slow text for 30 seconds.
  const std::string kHandshake = "error sending request: SSL connection timeout for url (";
  const std::string kNoAnswer =
      "error sending request: Operation too slow. Less than 1 bytes/sec transferred the last 30 "
      "seconds for url (";
  const struct {
    const char* name;
    // Each case refers to its result string, which outlives the array.
    const std::string& got;
    std::string expected;
  } cases[] = {
      {"check, handshake", check_result, kHandshake + silent + kCheckPath + ")"},
      {"download, handshake", download_result, kHandshake + silent + "/pkg)"},
      {"check, request", request_result, kNoAnswer + unanswered + kCheckPath + ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
  // The download never got a byte, so no progress was reported and nothing was installed.
  EXPECT_TRUE(chunks_.empty());
  EXPECT_EQ(snapshot(install_), before);
  EXPECT_TRUE(leftovers(parent_).empty());
}

}  // namespace
