/*
 * Keeps every loaded store in memory under mutex_ and answers page commands against it. load maps
 * the page's name to a file, reads it (or starts from an empty object) and hands out a numeric
 * resource id that later commands use. Each change marks the store dirty and bumps its generation;
 * auto-saving stores also get a due time, which a background thread waits for. Writes are
 * serialized by write_mutex_ and take a snapshot under mutex_, so file I/O does not block
 * commands. close stops the thread and flushes what is left.
 */
#include "shell/facilities/store/store.hpp"

#include <cstdio>
#include <vector>

#include "shell/facilities/store/store_files.hpp"

namespace corlune::shell::facilities {

namespace fs = std::filesystem;

namespace {

// Used where no call is waiting to be rejected: flush and the auto-save thread.
void report(const std::string& line) {
  const std::string text = "[store] " + line + "\n";
  std::fputs(text.c_str(), stderr);
}

std::string bad_args(std::string_view command, std::string_view why) {
  return "invalid args for command `" + std::string(command) + "`: " + std::string(why);
}

// Parses a store file. Anything but one JSON object is refused, so that a
// file we did not write is never mistaken for an empty store and replaced.
std::optional<Json> parse_store(const std::string& bytes, std::string& error) {
  try {
    Json j = Json::parse(bytes);
    if (!j.is_object()) {
      error = "it does not hold a JSON object";
      return std::nullopt;
    }
    return j;
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto p = what.find("] "); what.rfind("[json.exception", 0) == 0 && p != std::string::npos) {
      what = what.substr(p + 2);
    }
    error = what;
    return std::nullopt;
  }
}

std::string corrupt_text(const std::string& name, const std::string& why) {
  return "store file `" + name + "` is not valid and was left unchanged: " + why;
}

// A store's contents from disk: an empty object when the file is missing.
std::optional<Json> read_store_data(const fs::path& path, const std::string& name,
                                    std::string& error) {
  const FileRead r = read_store_file(path);
  if (r.status == FileRead::Status::failed) {
    error = "failed to read store file `" + name + "`: " + r.error;
    return std::nullopt;
  }
  // A missing file is a new, empty store; nothing is written until it is saved.
  if (r.status == FileRead::Status::missing) return Json::object();
  std::string why;
  auto parsed = parse_store(r.bytes, why);
  if (!parsed) error = corrupt_text(name, why);
  return parsed;
}

std::optional<std::chrono::milliseconds> auto_save_option(const Json& args, std::string& error) {
  // Absent or null options mean no auto-save.
  if (!args.contains("options") || args["options"].is_null()) return std::nullopt;
  const Json& opts = args["options"];
  if (!opts.is_object()) {
    error = bad_args("load", "`options` must be an object");
    return std::nullopt;
  }
  if (!opts.contains("autoSave")) return std::nullopt;
  const Json& a = opts["autoSave"];
  if (a.is_boolean()) {
    // `true` selects the 100 ms default, and `false` turns auto-save off.
    if (a.get<bool>()) return StoreRegistry::kDefaultAutoSaveDelay;
    return std::nullopt;
  }
  // 250 gives 250 ms, and 0 makes the save due right after each change. Negative numbers and
  // fractions fall through to the error.
  if (a.is_number_unsigned() || (a.is_number_integer() && a.get<std::int64_t>() >= 0)) {
    return std::chrono::milliseconds(a.get<std::int64_t>());
  }
  error = bad_args("load", "`options.autoSave` must be a boolean or a number of milliseconds");
  return std::nullopt;
}

}  // namespace

StoreRegistry::StoreRegistry(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

StoreRegistry::~StoreRegistry() { close(); }

// closed_ is set first so that changed() starts no thread or due time while stopping. A jthread
// stop request wakes the loop's stop-token waits. The final flush then writes changes the
// auto-saver had not reached.
bool StoreRegistry::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  if (saver_.joinable()) {
    saver_.request_stop();
    saver_.join();
  }
  return flush();
}

std::optional<StoreReply> StoreRegistry::handle(std::string_view command, const Json& args) {
  if (command == "load") return load(args);
  if (command == "get_store") return get_store(args);

  // Commands that act on an already loaded store, found by its `rid`.
  static const std::vector<std::string_view> kOnStore = {
      "set", "get", "has", "delete", "clear", "reset", "keys", "values", "entries", "length",
      "reload", "save"};
  bool known = false;
  for (auto c : kOnStore) known = known || c == command;
  if (!known) return std::nullopt;

  if (!args.is_object()) return StoreReply::reject(bad_args(command, "expected an object"));
  const bool needs_key = command == "set" || command == "get" || command == "has" ||
                         command == "delete";
  if (!args.contains("rid") || !args["rid"].is_number_integer() || args["rid"].get<std::int64_t>() < 0) {
    return StoreReply::reject(bad_args(command, "missing unsigned integer field `rid`"));
  }
  if (needs_key && !(args.contains("key") && args["key"].is_string())) {
    return StoreReply::reject(bad_args(command, "missing string field `key`"));
  }
  if (command == "set" && !args.contains("value")) {
    return StoreReply::reject(bad_args(command, "missing field `value`"));
  }
  const auto rid = args["rid"].get<std::uint64_t>();

  Store* s = nullptr;
  {
    std::lock_guard lock(mutex_);
    // The lookup uses a truncated id, but the range test refuses it: rid 4294967297 would find
    // store 1, yet is rejected as not found.
    auto it = by_rid_.find(static_cast<std::uint32_t>(rid));
    if (rid > UINT32_MAX || it == by_rid_.end()) {
      return StoreReply::reject("store resource " + std::to_string(rid) + " not found");
    }
    s = it->second.get();  // stores are never removed, so the pointer stays valid

    // reload and save need write_mutex_, which must be taken before mutex_, so they run after this
    // block releases it.
    if (command == "reload" || command == "save") {
      // handled below, outside this lock
    } else if (command == "set") {
      // Replaces any old value under the key; changed() expects mutex_ held, as it is here.
      s->data[args["key"].get<std::string>()] = args["value"];
      changed(*s);
      return StoreReply::resolve(nullptr);
    } else if (command == "get") {
      const auto key = args["key"].get<std::string>();
      auto found = s->data.find(key);
      // Answers a [value, found] pair, so a stored null ([null, true]) is told apart from a
      // missing key ([null, false]).
      if (found == s->data.end()) return StoreReply::resolve(Json::array({nullptr, false}));
      return StoreReply::resolve(Json::array({*found, true}));
    } else if (command == "has") {
      return StoreReply::resolve(s->data.contains(args["key"].get<std::string>()));
    } else if (command == "delete") {
      const bool existed = s->data.erase(args["key"].get<std::string>()) > 0;
      // Deleting a missing key leaves the store clean, so no save is scheduled.
      if (existed) changed(*s);
      return StoreReply::resolve(existed);
    } else if (command == "clear" || command == "reset") {
      // No store of ours carries defaults, so a reset empties it like clear.
      if (!s->data.empty()) {
        s->data = Json::object();
        changed(*s);
      }
      return StoreReply::resolve(nullptr);
    } else if (command == "keys" || command == "values" || command == "entries") {
      Json out = Json::array();
      // ordered_json keeps insertion order, so entries come out in the order their keys were first
      // set.
      for (const auto& [k, v] : s->data.items()) {
        if (command == "keys") out.push_back(k);
        else if (command == "values") out.push_back(v);
        else out.push_back(Json::array({k, v}));
      }
      return StoreReply::resolve(std::move(out));
    } else if (command == "length") {
      return StoreReply::resolve(s->data.size());
    }
  }
  if (command == "reload") return reload(*s);
  return save(*s);
}

StoreReply StoreRegistry::load(const Json& args) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
    return StoreReply::reject(bad_args("load", "missing string field `path`"));
  }
  const std::string name = args["path"].get<std::string>();
  std::string error;
  // Options are checked before anything touches the file system.
  const auto auto_save = auto_save_option(args, error);
  if (!error.empty()) return StoreReply::reject(error);
  const auto path = resolve_store_path(data_dir_, name, error);
  if (!path) return StoreReply::reject(error);

  {
    std::lock_guard lock(mutex_);
    // Two names that resolve to one path share a store. A repeated load returns the existing id
    // and ignores its new autoSave option.
    if (auto it = rid_by_path_.find(*path); it != rid_by_path_.end()) {
      return StoreReply::resolve(it->second);
    }
  }

  // Read without mutex_ held, so a slow disk does not block other commands.
  auto data = read_store_data(*path, name, error);
  if (!data) return StoreReply::reject(error);

  std::lock_guard lock(mutex_);
  // Another load of the same file may have finished while we read.
  if (auto it = rid_by_path_.find(*path); it != rid_by_path_.end()) {
    return StoreReply::resolve(it->second);
  }
  auto store = std::make_unique<Store>();
  store->name = name;
  store->path = *path;
  store->data = std::move(*data);
  store->auto_save = auto_save;
  // Ids start at 1 and are never reused, because stores are never removed.
  const std::uint32_t rid = next_rid_++;
  by_rid_.emplace(rid, std::move(store));
  rid_by_path_.emplace(*path, rid);
  return StoreReply::resolve(rid);
}

StoreReply StoreRegistry::get_store(const Json& args) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
    return StoreReply::reject(bad_args("get_store", "missing string field `path`"));
  }
  std::string error;
  const auto path = resolve_store_path(data_dir_, args["path"].get<std::string>(), error);
  if (!path) return StoreReply::reject(error);
  std::lock_guard lock(mutex_);
  auto it = rid_by_path_.find(*path);
  // A file that has not been loaded answers null without being read.
  if (it == rid_by_path_.end()) return StoreReply::resolve(nullptr);
  return StoreReply::resolve(it->second);
}

StoreReply StoreRegistry::reload(Store& s) {
  std::lock_guard wlock(write_mutex_);  // no write may land between read and swap
  std::string error;
  auto data = read_store_data(s.path, s.name, error);
  if (!data) return StoreReply::reject(error);
  std::lock_guard lock(mutex_);
  // Unsaved changes in memory are discarded; the store counts as clean and its pending auto-save
  // is cancelled.
  s.data = std::move(*data);
  s.dirty = false;
  s.save_due.reset();
  ++s.generation;
  return StoreReply::resolve(nullptr);
}

StoreReply StoreRegistry::save(Store& s) {
  if (auto err = write(s)) return StoreReply::reject(*err);
  return StoreReply::resolve(nullptr);
}

void StoreRegistry::changed(Store& s) {
  // The generation is bumped even without auto-save, so write() can tell whether the store changed
  // while it was being written. After close no due time is set, and changes wait for flush or the
  // destructor.
  s.dirty = true;
  ++s.generation;
  if (!s.auto_save || closed_) return;
  s.save_due = Clock::now() + *s.auto_save;
  if (!saver_.joinable()) {
    // Started lazily, so the thread never exists unless some store auto-saves.
    saver_ = std::jthread([this](std::stop_token stop) { auto_save_loop(stop); });
  }
  wake_.notify_all();
}

std::optional<std::string> StoreRegistry::write(Store& s) {
  std::lock_guard wlock(write_mutex_);
  std::string bytes;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // Invalid UTF-8 in strings is replaced rather than throwing, so a save cannot fail on bad
    // text.
    bytes = s.data.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    generation = s.generation;
  }
  auto err = write_file_atomically(s.path, bytes);
  std::lock_guard lock(mutex_);
  if (err) return "failed to save store `" + s.name + "`: " + *err;
  // Suppose the snapshot was taken at generation 5 and a set lands during the file write, making
  // it 6. The store then stays dirty, keeps the new due time, and is written again.
  if (s.generation == generation) {
    s.dirty = false;
    s.save_due.reset();
  }
  return std::nullopt;
}

bool StoreRegistry::flush() {
  // Pointers are gathered under mutex_ and written without it, since write() takes write_mutex_
  // before mutex_.
  std::vector<Store*> pending;
  {
    std::lock_guard lock(mutex_);
    for (auto& [rid, s] : by_rid_) {
      if (s->dirty) pending.push_back(s.get());
    }
  }
  bool ok = true;
  for (Store* s : pending) {
    if (auto err = write(*s)) {
      report(*err);
      // One failed store does not stop the others from being written.
      ok = false;
    }
  }
  return ok;
}

void StoreRegistry::auto_save_loop(std::stop_token stop) {
  // Walks the maps, so it is only called with mutex_ held through `lock`.
  auto earliest = [this] {
    std::optional<Clock::time_point> next;
    for (auto& [rid, s] : by_rid_) {
      if (s->save_due && (!next || *s->save_due < *next)) next = s->save_due;
    }
    return next;
  };
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const auto next = earliest();
    if (!next) {
      // Sleeps until some store has a due time or a stop is requested; changed() notifies wake_.
      wake_.wait(lock, stop, [&] { return earliest().has_value(); });
      continue;
    }
    if (Clock::now() < *next) {
      // Wake early when a change moves the earliest due time.
      wake_.wait_until(lock, stop, *next, [&] { return earliest() != next; });
      continue;
    }
    std::vector<Store*> due;
    const auto now = Clock::now();
    for (auto& [rid, s] : by_rid_) {
      if (s->save_due && *s->save_due <= now) {
        due.push_back(s.get());
        // The due time is cleared before unlocking, so the store is not picked twice. A change
        // during the write sets a fresh due time.
        s->save_due.reset();
      }
    }
    // mutex_ is released because write() takes write_mutex_ first, and holding mutex_ here would
    // break that lock order.
    lock.unlock();
    for (Store* s : due) {
      if (auto err = write(*s)) report(*err);  // still dirty: the exit flush tries again
    }
    lock.lock();
  }
}

}  // namespace corlune::shell::facilities
