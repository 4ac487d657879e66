/*
 * Implements three kinds of built-in facilities that answer page calls by command name. "app"
 * reports the package name and version, "event" checks the arguments of listen, unlisten, emit and
 * emit_to and passes them to the core's event registry or to the application's emit methods, and
 * the namespace-only kind answers nothing. Each handle returns true once it has resolved or
 * rejected the call, and false to leave the command unknown. The two stateful facilities keep the
 * ApplicationHandle given to start and dereference it in handle, so start must run first.
 */
#include "shell/core/builtin_facilities.hpp"

#include <optional>
#include <string>

#include "shell/core/app_core.hpp"

namespace corlune::shell {

namespace {

// Answers "version" and "name" from the application's package identity; any other command falls
// through with false.
class AppFacility : public Facility {
 public:
  std::string name() const override { return "app"; }

  // handle() dereferences app_ directly, so this must have run before any call arrives.
  Result<void> start(const Json&, ApplicationHandle app) override {
    app_.emplace(std::move(app));
    return success();
  }

  bool handle(NativeCall&& call, const CallerInfo&) override {
    const auto& cmd = call.message.command;
    if (cmd == "version") {
      call.resolver.resolve(app_->package_identity().version.to_string());
      return true;
    }
    if (cmd == "name") {
      call.resolver.resolve(app_->package_identity().name);
      return true;
    }
    return false;
  }

 private:
  // Empty until start stores the handle.
  std::optional<ApplicationHandle> app_;
};

// A string member, or nothing.
std::optional<std::string> string_arg(const Json& args, const char* key) {
  // Non-object args such as an array or null give nothing, the same as a missing or non-string
  // key.
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The page side of events: subscriptions are recorded in the core's registry under the calling
// webview's label, and emits go out through the application.
class EventFacility : public Facility {
 public:
  std::string name() const override { return "event"; }

  Result<void> start(const Json&, ApplicationHandle app) override {
    app_.emplace(std::move(app));
    return success();
  }

  bool handle(NativeCall&& call, const CallerInfo& caller) override {
    const auto& cmd = call.message.command;
    const Json& args = call.message.args;
    // Each bad argument rejects the call and still returns true, because the call has been
    // answered.
    if (cmd == "listen") {
      auto event = string_arg(args, "event");
      if (!event || !is_valid_event_name(*event)) {
        call.resolver.reject("invalid event name");
        return true;
      }
      auto handler = args.is_object() ? args.find("handler") : args.end();
      // The handler must be a JSON integer: 7 passes, while 7.5 and "7" are rejected.
      if (handler == args.end() || !handler->is_number_integer()) {
        call.resolver.reject("invalid args `handler` for command `listen`");
        return true;
      }
      // The returned id is the value a later unlisten must send as eventId.
      auto id = core_of(*app_)->events().listen(caller.webview_label, *event,
                                                handler->get<std::int64_t>());
      call.resolver.resolve(id);
      return true;
    }
    if (cmd == "unlisten") {
      auto event = string_arg(args, "event");
      auto id = args.is_object() ? args.find("eventId") : args.end();
      // eventId must be a non-negative integer, so -1 is rejected. Unlike listen, the event name
      // is only required to be a string here.
      if (!event || id == args.end() || !id->is_number_unsigned()) {
        call.resolver.reject("invalid args for command `unlisten`");
        return true;
      }
      // unlisten's false result is not looked at, so an id that matched nothing still resolves
      // with null.
      core_of(*app_)->events().unlisten(caller.webview_label, *event, id->get<std::uint64_t>());
      call.resolver.resolve(nullptr);
      return true;
    }
    if (cmd == "emit" || cmd == "emit_to") {
      auto event = string_arg(args, "event");
      if (!event || !is_valid_event_name(*event)) {
        call.resolver.reject("invalid event name");
        return true;
      }
      // A missing payload is sent as JSON null.
      Json payload = args.is_object() && args.contains("payload") ? args["payload"] : Json();
      // Starts as success and is overwritten by whichever branch runs.
      Result<void> sent = success();
      if (cmd == "emit") {
        sent = app_->emit_all(*event, payload);
      } else {
        // The target is a window label, or an object that names one.
        std::optional<std::string> target = string_arg(args, "target");
        // A string target wins; otherwise {"target":{"label":"main"}} gives "main", while
        // {"target":{}} leaves nothing and is rejected.
        if (!target && args.is_object() && args.contains("target")) {
          target = string_arg(args["target"], "label");
        }
        if (!target) {
          call.resolver.reject("invalid args `target` for command `emit_to`");
          return true;
        }
        sent = app_->emit_event_to(*target, *event, payload);
      }
      if (sent) {
        call.resolver.resolve(nullptr);
      } else {
        // The failure's display text is what the page receives.
        call.resolver.reject(sent.error().display);
      }
      return true;
    }
    return false;
  }

 private:
  std::optional<ApplicationHandle> app_;
};

// A built-in namespace whose commands this shell does not offer to pages: the
// namespace exists, so a call is answered "Command {} not found" rather than
// as an unknown facility.
class NamespaceOnlyFacility : public Facility {
 public:
  explicit NamespaceOnlyFacility(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  Result<void> start(const Json&, ApplicationHandle) override { return success(); }
  bool handle(NativeCall&&, const CallerInfo&) override { return false; }

 private:
  std::string name_;
};

}  // namespace

// Six fresh instances, one per name, owned by the caller.
std::vector<std::unique_ptr<Facility>> make_namespace_only_facilities() {
  std::vector<std::unique_ptr<Facility>> out;
  for (const char* name : {"image", "menu", "path", "resources", "webview", "window"}) {
    out.push_back(std::make_unique<NamespaceOnlyFacility>(name));
  }
  return out;
}

// Each call gives a new facility that has no application until its start runs.
std::unique_ptr<Facility> make_app_facility() { return std::make_unique<AppFacility>(); }
std::unique_ptr<Facility> make_event_facility() { return std::make_unique<EventFacility>(); }

}  // namespace corlune::shell
