// The durable store: commands, file format, confinement of page-given names,
// atomic replacement, corrupt files and flushing of unsaved changes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/facilities/store/store.hpp"
#include "shell/facilities/store/store_files.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using corlune::shell::facilities::Json;
using corlune::shell::facilities::resolve_store_path;
using corlune::shell::facilities::StoreRegistry;
using corlune::shell::facilities::StoreReply;
using corlune::shell::facilities::write_file_atomically;
using facilities_test::read_text;
using facilities_test::TempDir;
using facilities_test::write_text;

namespace {

// handle returns nullopt for a command name the store does not own; the fallback rejection keeps
// the caller running after that expectation has failed.
StoreReply run(StoreRegistry& reg, const std::string& cmd, const Json& args) {
  auto r = reg.handle(cmd, args);
  EXPECT_TRUE(r.has_value()) << cmd << " should be a store command";
  return r ? *r : StoreReply::reject("not handled");
}

// Expects success and hands back only the reply's value, for commands whose result the test
// compares directly.
Json ok(StoreRegistry& reg, const std::string& cmd, const Json& args) {
  StoreReply r = run(reg, cmd, args);
  EXPECT_TRUE(r.ok) << cmd << " " << args.dump() << " failed: " << r.error;
  return r.value;
}

// Loads a store by its page-given name and returns its resource id; a non-numeric reply yields 0
// so the test can go on after the recorded failure.
std::uint64_t load(StoreRegistry& reg, const std::string& name, Json options = Json::object()) {
  Json rid = ok(reg, "load", {{"path", name}, {"options", options}});
  EXPECT_TRUE(rid.is_number_unsigned()) << rid.dump();
  return rid.is_number_unsigned() ? rid.get<std::uint64_t>() : 0;
}

// Collects each dot-prefixed file name below dir, recursively; the tests treat any such name as a
// temporary left behind by a write.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (!name.empty() && name.front() == '.') out.push_back(name);
  }
  return out;
}

// Waits for a condition that a background thread brings about; the limit is
// generous so a loaded machine does not fail the test.
template <class Pred>
bool eventually(Pred pred) {
  // 1000 rounds of 10 ms give about ten seconds; the pred() after the loop is one last check at
  // the limit.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace

TEST(Store, RoundTripThroughTheFile) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data" / "com.example.app";  // not there yet
  {
    StoreRegistry reg(data);
    const auto rid = load(reg, "settings.json");
    // A missing file loads as an empty store rather than failing.
    EXPECT_EQ(ok(reg, "length", {{"rid", rid}}), 0);
    EXPECT_FALSE(fs::exists(data)) << "loading a missing store must not create anything";

    ok(reg, "set", {{"rid", rid}, {"key", "zeta"}, {"value", "text"}});
    ok(reg, "set", {{"rid", rid}, {"key", "alpha"}, {"value", Json{{"n", 1.5}, {"list", {1, 2}}}}});
    ok(reg, "set", {{"rid", rid}, {"key", "nothing"}, {"value", nullptr}});
    ok(reg, "set", {{"rid", rid}, {"key", "gone"}, {"value", true}});
    // delete reports whether the key existed: true the first time, false once it is gone.
    EXPECT_EQ(ok(reg, "delete", {{"rid", rid}, {"key", "gone"}}), true);
    EXPECT_EQ(ok(reg, "delete", {{"rid", rid}, {"key", "gone"}}), false);

    // A stored null and a missing key are told apart.
    EXPECT_EQ(ok(reg, "get", {{"rid", rid}, {"key", "nothing"}}), Json::array({nullptr, true}));
    EXPECT_EQ(ok(reg, "get", {{"rid", rid}, {"key", "absent"}}), Json::array({nullptr, false}));
    EXPECT_EQ(ok(reg, "has", {{"rid", rid}, {"key", "absent"}}), false);
    EXPECT_EQ(ok(reg, "has", {{"rid", rid}, {"key", "zeta"}}), true);
    // Insertion order, not sorted.
    EXPECT_EQ(ok(reg, "keys", {{"rid", rid}}), Json::array({"zeta", "alpha", "nothing"}));
    // entries yields [key, value] pairs, in the same insertion order as keys.
    EXPECT_EQ(ok(reg, "entries", {{"rid", rid}})[0], Json::array({"zeta", "text"}));
    EXPECT_EQ(ok(reg, "values", {{"rid", rid}}).size(), 3u);
    EXPECT_EQ(ok(reg, "length", {{"rid", rid}}), 3);
    // save writes the file; leaving the block destroys the registry before the file is read back.
    ok(reg, "save", {{"rid", rid}});
  }

  const fs::path file = data / "settings.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(Json::parse(read_text(file)),
            (Json{{"zeta", "text"}, {"alpha", {{"n", 1.5}, {"list", {1, 2}}}}, {"nothing", nullptr}}));
  // The store file is created as owner read-write only (0600), and the folder made for it as
  // owner-only (0700).
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);

  // A fresh registry reading the file keeps the key order it was written in.
  StoreRegistry again(data);
  const auto rid = load(again, "settings.json");
  EXPECT_EQ(ok(again, "get", {{"rid", rid}, {"key", "alpha"}}),
            Json::array({Json{{"n", 1.5}, {"list", {1, 2}}}, true}));
  EXPECT_EQ(ok(again, "keys", {{"rid", rid}}), Json::array({"zeta", "alpha", "nothing"}));
}

TEST(Store, ClearResetAndReload) {
  TempDir tmp;
  write_text(tmp.path() / "s.json", R"({"a": 1, "b": 2})");
  StoreRegistry reg(tmp.path());
  const auto rid = load(reg, "s.json");
  // clear empties only the in-memory map; the file still holds both keys.
  ok(reg, "clear", {{"rid", rid}});
  EXPECT_EQ(ok(reg, "length", {{"rid", rid}}), 0);
  // reload drops the unsaved clear and reads the file again.
  ok(reg, "reload", {{"rid", rid}});
  EXPECT_EQ(ok(reg, "keys", {{"rid", rid}}), Json::array({"a", "b"}));
  // reset empties the map too, and save then writes an empty object over the file's two keys.
  ok(reg, "reset", {{"rid", rid}});
  EXPECT_EQ(ok(reg, "length", {{"rid", rid}}), 0);
  ok(reg, "save", {{"rid", rid}});
  EXPECT_EQ(Json::parse(read_text(tmp.path() / "s.json")), Json::object());
}

TEST(Store, SameFileGivesTheSameStore) {
  TempDir tmp;
  StoreRegistry reg(tmp.path());
  const auto a = load(reg, "device.json");
  // ./device.json names the same file, so the existing resource id comes back instead of a second
  // store.
  EXPECT_EQ(load(reg, "./device.json"), a);
  // get_store only looks up: the id of a loaded store, or null for a name never loaded, which it
  // does not load.
  EXPECT_EQ(ok(reg, "get_store", {{"path", "device.json"}}), a);
  EXPECT_EQ(ok(reg, "get_store", {{"path", "other.json"}}), nullptr);
  EXPECT_NE(load(reg, "other.json"), a);
}

TEST(Store, CommandsItDoesNotKnowAreNotHandled) {
  TempDir tmp;
  StoreRegistry reg(tmp.path());
  // Names are matched exactly: different case, a trailing space, the empty name and unknown
  // commands are left for other handlers.
  for (const char* cmd : {"close", "Load", "load ", "", "set_store"}) {
    EXPECT_FALSE(reg.handle(cmd, Json::object()).has_value()) << cmd;
  }
}

TEST(Store, MalformedArgumentsAreRejected) {
  TempDir tmp;
  StoreRegistry reg(tmp.path());
  const auto rid = load(reg, "s.json");
  struct Case {
    const char* cmd;
    Json args;
  };
  // Each case lacks an argument, has the wrong type, gives autoSave as a string or a negative
  // number, passes a non-object, or names a resource id that was never handed out.
  const std::vector<Case> cases = {
      {"load", Json::object()},
      {"load", {{"path", 7}}},
      {"load", {{"path", "x.json"}, {"options", {{"autoSave", "yes"}}}}},
      {"load", {{"path", "x.json"}, {"options", {{"autoSave", -5}}}}},
      {"load", Json::array()},
      {"get", {{"rid", rid}}},
      {"get", {{"rid", rid}, {"key", 3}}},
      {"get", {{"key", "k"}}},
      {"get", {{"rid", "1"}, {"key", "k"}}},
      {"set", {{"rid", rid}, {"key", "k"}}},
      {"keys", {{"rid", 999}}},
      {"save", {{"rid", 1ull << 40}}},
      {"length", nullptr},
  };
  for (const auto& c : cases) {
    StoreReply r = run(reg, c.cmd, c.args);
    EXPECT_FALSE(r.ok) << c.cmd << " " << c.args.dump();
    EXPECT_FALSE(r.error.empty());
  }
  // An unknown id is reported with its number in the text.
  EXPECT_EQ(run(reg, "keys", {{"rid", 999}}).error, "store resource 999 not found");
}

TEST(StoreConfinement, PageGivenNamesStayInsideTheDataFolder) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(data / "real");
  fs::create_directories(outside);
  write_text(outside / "victim.json", R"({"secret": 1})");
  // Four links test symlink handling: a folder link leading outside, one staying inside, a file
  // link to a file outside, and a relative link dangling to a file outside that does not exist
  // yet.
  fs::create_directory_symlink(outside, data / "out-link");
  fs::create_directory_symlink(data / "real", data / "in-link");
  fs::create_symlink(outside / "victim.json", data / "file-link.json");
  fs::create_symlink("../outside/new.json", data / "dangling-out.json");

  struct Case {
    std::string name;
    bool allowed;
    fs::path lands;  // relative to data, when allowed
  };
  // Dots inside a name are fine, and so is a link leading inside; refused are any '..' or '.'
  // component, even one that would stay inside as in sub/../x.json, an absolute path, an empty or
  // trailing-slash name, an embedded NUL, and any link whose target lies outside the folder.
  const std::vector<Case> cases = {
      {"store.json", true, "store.json"},
      {"sub/dir/s.json", true, "sub/dir/s.json"},
      {"./s.json", true, "s.json"},
      {"..hidden.json", true, "..hidden.json"},
      {"a..b.json", true, "a..b.json"},
      {"in-link/s.json", true, "real/s.json"},
      {"", false, {}},
      {"/etc/passwd", false, {}},
      {"/tmp/x.json", false, {}},
      {"../x.json", false, {}},
      {"sub/../../x.json", false, {}},
      {"sub/../x.json", false, {}},
      {"..", false, {}},
      {"sub/..", false, {}},
      {std::string("s.json\0/../../etc/passwd", 24), false, {}},
      {std::string("\0", 1), false, {}},
      {"sub/", false, {}},
      {".", false, {}},
      {"sub/.", false, {}},
      {"out-link/s.json", false, {}},
      {"out-link/victim.json", false, {}},
      {"file-link.json", false, {}},
      {"dangling-out.json", false, {}},
  };
  for (const auto& c : cases) {
    std::string error;
    auto p = resolve_store_path(data, c.name, error);
    std::string shown = c.name;
    // NUL bytes are shown as '0' so failure messages print the whole name.
    for (auto& ch : shown) if (ch == '\0') ch = '0';
    if (c.allowed) {
      ASSERT_TRUE(p.has_value()) << shown << ": " << error;
      // The expected path goes through weakly_canonical, so in-link/s.json must land on
      // real/s.json.
      EXPECT_EQ(*p, fs::weakly_canonical(data / c.lands)) << shown;
    } else {
      EXPECT_FALSE(p.has_value()) << shown << " resolved to " << (p ? p->string() : "");
      EXPECT_NE(error.find("is not allowed"), std::string::npos) << shown << ": " << error;
    }
  }

  // The folder given with a trailing separator judges the same.
  std::string error;
  EXPECT_EQ(resolve_store_path(data.string() + "/", "store.json", error), data / "store.json") << error;
  EXPECT_FALSE(resolve_store_path(data.string() + "/", "out-link/s.json", error).has_value());

  // Through the command: refused, and nothing written outside.
  StoreRegistry reg(data);
  // These go through the load command, so refusal must come before any file is opened or created.
  for (const char* name : {"../outside/victim.json", "out-link/victim.json", "file-link.json"}) {
    StoreReply r = run(reg, "load", {{"path", name}, {"options", Json::object()}});
    EXPECT_FALSE(r.ok) << name;
    EXPECT_NE(r.error.find("is not allowed"), std::string::npos) << r.error;
  }
  EXPECT_EQ(read_text(outside / "victim.json"), R"({"secret": 1})");
  // The dangling link's target must not come into being from resolving or loading it.
  EXPECT_FALSE(fs::exists(outside / "new.json"));
}

TEST(StoreAtomicWrite, ReplacesByRenameAndLeavesNoTempFile) {
  TempDir tmp;
  const fs::path file = tmp.path() / "store.json";
  // A nullopt result means the write succeeded; otherwise it holds the error.
  ASSERT_FALSE(write_file_atomically(file, R"({"v": "old"})").has_value());

  // A reader holding the old file keeps seeing all of it: the new content went
  // to a new file, not over the old bytes.
  int old_fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  struct stat before {};
  ASSERT_EQ(::fstat(old_fd, &before), 0);

  ASSERT_FALSE(write_file_atomically(file, R"({"v": "new, and longer"})").has_value());
  char buf[64] = {};
  // pread at offset 0 reads through the descriptor opened before the second write, so it shows the
  // old inode's bytes.
  ssize_t n = ::pread(old_fd, buf, sizeof buf - 1, 0);
  ::close(old_fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), R"({"v": "old"})");
  EXPECT_EQ(read_text(file), R"({"v": "new, and longer"})");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // A new inode shows the file was replaced by rename rather than rewritten in place.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_TRUE(temp_files(tmp.path()).empty());
}

TEST(StoreAtomicWrite, FailedSaveReportsAndCleansUp) {
  TempDir tmp;
  StoreRegistry reg(tmp.path());
  const auto rid = load(reg, "taken.json");
  // Putting a folder at the store's path after load makes the rename in save fail.
  fs::create_directory(tmp.path() / "taken.json");  // rename onto a folder fails
  ok(reg, "set", {{"rid", rid}, {"key", "k"}, {"value", 1}});
  StoreReply r = run(reg, "save", {{"rid", rid}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("failed to save store `taken.json`"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("(os error"), std::string::npos) << r.error;
  EXPECT_TRUE(temp_files(tmp.path()).empty());
  EXPECT_FALSE(reg.flush()) << "the change is still unsaved, so the flush tries and fails";
  fs::remove(tmp.path() / "taken.json");
  // With the folder gone, the same pending change is written by this flush.
  EXPECT_TRUE(reg.flush());
  EXPECT_EQ(Json::parse(read_text(tmp.path() / "taken.json")), (Json{{"k", 1}}));
}

TEST(StoreCorruptFile, LoadRejectsAndLeavesTheFileAlone) {
  // Truncated object, non-JSON, array, string, empty file and trailing data: only one complete
  // JSON object is accepted.
  const std::vector<std::string> corrupt = {
      "{\"device\": \"abc\"", "not json at all", "[1, 2, 3]", "\"just text\"", "", "{\"a\":1} trailing"};
  for (const auto& bytes : corrupt) {
    TempDir tmp;
    const fs::path file = tmp.path() / "device.json";
    write_text(file, bytes);
    const auto mtime = fs::last_write_time(file);
    {
      StoreRegistry reg(tmp.path());
      // Even with autoSave asked for, the rejected load leaves nothing that the flush below would
      // write over the bad file.
      StoreReply r = run(reg, "load", {{"path", "device.json"}, {"options", {{"autoSave", true}}}});
      EXPECT_FALSE(r.ok) << bytes;
      EXPECT_NE(r.error.find("store file `device.json` is not valid and was left unchanged"),
                std::string::npos)
          << r.error;
      EXPECT_TRUE(reg.flush());
    }
    EXPECT_EQ(read_text(file), bytes);
    // An unchanged modification time shows the file was not even rewritten with the same bytes.
    EXPECT_EQ(fs::last_write_time(file), mtime);
  }
}

TEST(StoreCorruptFile, ReloadKeepsWhatIsInMemory) {
  TempDir tmp;
  const fs::path file = tmp.path() / "s.json";
  write_text(file, R"({"a": 1})");
  StoreRegistry reg(tmp.path());
  const auto rid = load(reg, "s.json");
  write_text(file, "{broken");
  // A failed reload leaves the loaded values in memory and the broken file as it is.
  EXPECT_FALSE(run(reg, "reload", {{"rid", rid}}).ok);
  EXPECT_EQ(ok(reg, "get", {{"rid", rid}, {"key", "a"}}), Json::array({1, true}));
  EXPECT_EQ(read_text(file), "{broken");
}

TEST(StoreCorruptFile, NonRegularFilesAreRefused) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "dir.json");
  // A directory and a FIFO named like store files; both must fail at the read stage.
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe.json").c_str(), 0600), 0);
  StoreRegistry reg(tmp.path());
  for (const char* name : {"dir.json", "pipe.json"}) {
    StoreReply r = run(reg, "load", {{"path", name}});
    EXPECT_FALSE(r.ok) << name;
    EXPECT_NE(r.error.find("failed to read store file"), std::string::npos) << r.error;
  }
}

TEST(StoreFlush, UnsavedChangesAreWrittenByTheFlushHook) {
  TempDir tmp;
  const fs::path file = tmp.path() / "device.json";
  StoreRegistry reg(tmp.path());
  // Auto-save an hour away: only the flush can write this in time.
  const auto rid = load(reg, "device.json", {{"autoSave", 3600000}});
  const auto manual = load(reg, "manual.json");
  ok(reg, "set", {{"rid", rid}, {"key", "__corlune_device_id_v1"}, {"value", "id-1"}});
  ok(reg, "set", {{"rid", manual}, {"key", "k"}, {"value", 2}});
  EXPECT_FALSE(fs::exists(file));
  // One flush writes every store with unsaved changes, whether or not it auto-saves.
  EXPECT_TRUE(reg.flush());
  EXPECT_EQ(Json::parse(read_text(file)), (Json{{"__corlune_device_id_v1", "id-1"}}));
  EXPECT_EQ(Json::parse(read_text(tmp.path() / "manual.json")), (Json{{"k", 2}}));

  // Nothing unsaved: a second flush writes nothing.
  const auto mtime = fs::last_write_time(file);
  // The pause lets a second write show up as a different modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(reg.flush());
  EXPECT_EQ(fs::last_write_time(file), mtime);
}

TEST(StoreFlush, DestroyingTheRegistryWritesUnsavedChanges) {
  TempDir tmp;
  {
    StoreRegistry reg(tmp.path());
    // With auto-save an hour away, only the registry's destructor can have written this.
    const auto rid = load(reg, "s.json", {{"autoSave", 3600000}});
    ok(reg, "set", {{"rid", rid}, {"key", "k"}, {"value", "v"}});
  }
  EXPECT_EQ(Json::parse(read_text(tmp.path() / "s.json")), (Json{{"k", "v"}}));
}

TEST(StoreFlush, AutoSaveWritesAfterAChange) {
  TempDir tmp;
  const fs::path file = tmp.path() / "s.json";
  StoreRegistry reg(tmp.path());
  // With autoSave true, two quick sets must end with the last value in the file.
  const auto rid = load(reg, "s.json", {{"autoSave", true}});
  ok(reg, "set", {{"rid", rid}, {"key", "k"}, {"value", 1}});
  ok(reg, "set", {{"rid", rid}, {"key", "k"}, {"value", 2}});
  // The write comes from a background thread, so the test polls; parsing without exceptions makes
  // an unreadable read compare unequal instead of throwing.
  EXPECT_TRUE(eventually([&] {
    return fs::exists(file) && Json::parse(read_text(file), nullptr, false) == Json{{"k", 2}};
  }));
  EXPECT_TRUE(temp_files(tmp.path()).empty());
}

TEST(StoreFlush, CloseWritesAndLaterChangesStillReachTheFile) {
  TempDir tmp;
  const fs::path file = tmp.path() / "s.json";
  {
    StoreRegistry reg(tmp.path());
    const auto rid = load(reg, "s.json", {{"autoSave", 3600000}});
    ok(reg, "set", {{"rid", rid}, {"key", "a"}, {"value", 1}});
    // close flushes at once and reports success.
    EXPECT_TRUE(reg.close());
    EXPECT_EQ(Json::parse(read_text(file)), (Json{{"a", 1}}));
    // A late call after the exit flush: kept and written when the registry goes.
    ok(reg, "set", {{"rid", rid}, {"key", "b"}, {"value", 2}});
  }
  // After close the registry still accepts and keeps changes; the destructor writes them.
  EXPECT_EQ(Json::parse(read_text(file)), (Json{{"a", 1}, {"b", 2}}));
  EXPECT_TRUE(temp_files(tmp.path()).empty());
}
