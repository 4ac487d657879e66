// check_with / install_with against the loopback update server: what the
// commands answer, which events they send, and when they restart.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands/commands.hpp"
#include "../updater/test_support.hpp"

namespace {
using namespace vessa_desktop_app_lib;
using namespace updater_test;
namespace upd = corlune::shell::updater;
using nlohmann::json;

// The endpoint template expanded with target linux, arch x86_64 and current version 0.4.28; the
// server's routes are keyed on it, so it must change with those values.
const std::string kCheckPath = "/api/desktop/update/linux/x86_64/0.4.28";

class CommandsUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests need the loopback update server, and are skipped without it.
    if (!UpdateServer::available()) GTEST_SKIP() << "run through run-with-server.sh";
    UpdateServer::clear_log();
    install_ = dir_.path() / "inst" / "Corlune";
    // A fake installed app: an executable built from /bin/true plus extra bytes, a marker file,
    // and VERSION "old", which a successful install replaces with "new".
    write_file(install_ / "corlune", read_file("/bin/true") + "old", 0755);
    write_file(install_ / ".corlune-app", "");
    write_file(install_ / "VERSION", "old");
    facility_.settings = {
        {"endpoints", {UpdateServer::base() + "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}"}},
        {"pubkey", test_keys().pubkey_b64()}};
    facility_.current_version = "0.4.28";
    facility_.exe = install_ / "corlune";
    package_ = dir_.path() / "corlune-0.5.0.tar.gz";
    make_tgz(package_, app_entries("Corlune", "new"));
    // Built and signed with the test key for version 0.5.0 before each test; rows that need a
    // mismatch sign with another key or offer another version.
    signature_ = sign(test_keys(), package_, "timestamp:1\tversion:0.5.0");
  }
  void offer(const std::string& version, const json& notes, const std::string& signature) {
    // The check route answers 200 with the given version, notes, package url and signature. /pkg
    // serves the package in two 3000-byte chunks with a delay, which gives the progress events
    // 3000, 6000, then the full size.
    UpdateServer::set_routes(
        json{{kCheckPath,
              {{"status", 200},
               {"body", json{{"version", version}, {"notes", notes}, {"url", UpdateServer::base() + "/pkg"},
                             {"signature", signature}}
                            .dump()}}},
             {"/pkg", {{"file", package_.string()}, {"chunks", {3000, 3000}}, {"delay", 0.05}}}}
            .dump());
  }
  CommandResult install() {
    // Events are stored as "name payload" under the mutex, since the two-thread test calls this
    // concurrently; the restart callback only counts.
    return install_with(
        upd::get_self_updater(facility_),
        [this](std::string_view name, const Json& payload) {
          std::lock_guard lock(mutex_);
          events_.push_back(std::string(name) + " " + payload.dump());
        },
        [this] { ++restarts_; });
  }

  TempDir dir_;
  fs::path install_, package_;
  std::string signature_;
  upd::SelfUpdaterFacility facility_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  // Two installs may restart at once, each on its own thread.
  std::atomic<int> restarts_{0};
};

TEST_F(CommandsUpdate, CheckAnswersNullOrUpdateInfo) {
  UpdateServer::set_routes(json{{kCheckPath, {{"status", 204}}}}.dump());
  // 204 gives a JSON null. "v0.5.0" is reported as "0.5.0", absent notes as body null, and a 500
  // as the fetch error.
  auto none = check_with(upd::get_self_updater(facility_));
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value.dump(), "null");
  offer("v0.5.0", nullptr, signature_);
  auto info = check_with(upd::get_self_updater(facility_));
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_EQ(info.value.dump(),
            R"({"available":true,"version":"0.5.0","current_version":"0.4.28","body":null})");
  offer("0.5.0", "line\n\"quoted\"", signature_);
  EXPECT_EQ(check_with(upd::get_self_updater(facility_)).value["body"], "line\n\"quoted\"");
  UpdateServer::set_routes(json{{kCheckPath, {{"status", 500}}}}.dump());
  EXPECT_EQ(check_with(upd::get_self_updater(facility_)).error,
            "Could not fetch a valid release JSON from the remote");
}

TEST_F(CommandsUpdate, NothingNewerIsNoUpdateAvailableWithoutEvents) {
  // Equal or older versions give the same error as no offer at all, with no events and no restart.
  for (const std::string version : {"0.4.28", "0.4.27"}) {
    offer(version, nullptr, signature_);
    auto r = install();
    EXPECT_EQ(r.error, "no update available") << version;
  }
  UpdateServer::set_routes(json{{kCheckPath, {{"status", 204}}}}.dump());
  EXPECT_EQ(install().error, "no update available");
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(read_file(install_ / "VERSION"), "old");
}

TEST_F(CommandsUpdate, SuccessInstallsThenRestartsOnce) {
  offer("0.5.0", "Fixes", signature_);
  auto r = install();
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(read_file(install_ / "VERSION"), "new");
  const auto size = fs::file_size(package_);
  ASSERT_EQ(events_.size(), 3u);
  // Each event reports the bytes so far and the package's full size; the last one reaches the
  // size.
  EXPECT_EQ(events_[0], "update-download-progress {\"downloaded\":3000,\"total\":" + std::to_string(size) + "}");
  EXPECT_EQ(events_[1], "update-download-progress {\"downloaded\":6000,\"total\":" + std::to_string(size) + "}");
  EXPECT_EQ(events_[2], "update-download-progress {\"downloaded\":" + std::to_string(size) +
                            ",\"total\":" + std::to_string(size) + "}");
}

TEST_F(CommandsUpdate, BadSignatureKeepsTheAppAndDoesNotRestart) {
  TempDir other;
  KeyPair other_keys = make_keys(other.path());
  offer("0.5.0", nullptr, sign(other_keys, package_, "version:0.5.0"));
  auto r = install();
  EXPECT_EQ(r.error, "The signature was created with a different key than the one provided");
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(read_file(install_ / "VERSION"), "old");
  // The wrong key fails before the download, so no progress events are sent.
  EXPECT_TRUE(events_.empty());  // another key fails before the download
  // The signature names 0.5.0 while the offer says 0.5.1, so the install stops on the version
  // check.
  offer("0.5.1", nullptr, signature_);
  EXPECT_EQ(install().error,
            "The update was signed for version 0.5.0 but the update endpoint announced version 0.5.1. "
            "The endpoint response may have been tampered with to force installing a different release.");
  EXPECT_EQ(restarts_, 0);
}

// Both calls download; the one that swaps first restarts, and the other
// finds the restart on its way and installs nothing.
TEST_F(CommandsUpdate, TwoCallsCountTheirOwnBytes) {
  offer("0.5.0", nullptr, signature_);
  CommandResult a, b;
  std::thread t1([&] { a = install(); });
  std::thread t2([&] { b = install(); });
  t1.join();
  t2.join();
  EXPECT_NE(a.ok, b.ok);
  EXPECT_EQ((a.ok ? b : a).error, "The application is restarting; the update was not installed");
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(read_file(install_ / "VERSION"), "new");
  // Each call downloads and reports its own three events, so there are six, and exactly two reach
  // the full size.
  ASSERT_EQ(events_.size(), 6u);
  const std::string last = "{\"downloaded\":" + std::to_string(fs::file_size(package_));
  int finals = 0;
  for (const auto& e : events_) finals += e.find(last) != std::string::npos;
  EXPECT_EQ(finals, 2);
}

}  // namespace
