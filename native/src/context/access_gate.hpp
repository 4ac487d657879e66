#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/access_table.hpp"
#include "context/permissions.hpp"
#include "context/url.hpp"

namespace corlune::context {

struct AccessAuthority {
  ManifestMap manifests;
  AccessRuleMap allowed;
  AccessRuleMap denied;
  std::map<std::uint64_t, ScopeValue> command_scopes;
  std::map<std::string, ScopeValue, std::less<>> global_scopes;
  bool has_own_manifest = false;
  bool operator==(const AccessAuthority&) const = default;
};

AccessAuthority build_access_authority(ManifestMap manifests, CommandAccessTable table);

// Where one call comes from, as the gate judges it.
struct LocalCaller {
  bool operator==(const LocalCaller&) const = default;
};
struct RemoteCaller {
  // Nothing: an opaque origin, or an address that did not parse. It matches
  // no pattern.
  std::optional<ParsedUrl> url;
  bool operator==(const RemoteCaller&) const = default;
};
using CallerOrigin = std::variant<LocalCaller, RemoteCaller>;

// Judges a page address given by the engine (never by the page's payload):
// local when it is on the app scheme with the app host, remote otherwise.
CallerOrigin judge_caller_origin(std::string_view engine_url);
CallerOrigin judge_caller_origin(std::string_view engine_url, std::string_view app_scheme,
                                 std::string_view app_host);

// Judges the calling document's security origin as the engine serialises it
// ("scheme://host[:port]", or "null" when opaque), by the address of its
// root. An opaque origin, or text that is not a serialised origin, is remote
// and matches no pattern.
CallerOrigin judge_caller_security_origin(std::string_view serialized_origin);

// The rules that admit the call, copied in table order, or nothing. Allocates
// only for the copies of admitted rules.
std::optional<std::vector<CommandAccessRule>> check_command_access(
    const AccessAuthority& authority, std::string_view key, std::string_view window_label,
    std::string_view webview_label, const CallerOrigin& origin);

// The authority as the shell keeps it: behind its one lock.
struct GuardedAuthority {
  explicit GuardedAuthority(AccessAuthority a) : authority(std::move(a)) {}
  std::mutex mutex;
  AccessAuthority authority;
};

// The per-run secret that the bridge sends with every call. Made once per run
// from 128 random bits; never logged or shown.
class InvocationKey {
 public:
  static InvocationKey generate();
  // Constant-time comparison with a key a call carried.
  bool matches(std::string_view candidate) const;
  // Only for building the bridge script of a page.
  const std::string& text_for_bridge() const { return text_; }

 private:
  explicit InvocationKey(std::string text) : text_(std::move(text)) {}
  std::string text_;  // 32 lower-case hex digits
};

// Settles one call at most once; copies share the same state and may be used
// from any thread.
class CallResolver {
 public:
  using ResolveFn = std::function<void(nlohmann::ordered_json)>;
  using RejectFn = std::function<void(std::string)>;
  CallResolver(ResolveFn resolve, RejectFn reject);
  // Each returns false, doing nothing, when the call was already settled.
  bool resolve(nlohmann::ordered_json value) const;
  bool reject(std::string error) const;
  bool settled() const;

 private:
  struct State {
    std::atomic<bool> settled{false};
    ResolveFn resolve;
    RejectFn reject;
  };
  std::shared_ptr<State> state_;
};

struct CallMessage {
  std::string command;  // facility calls: the part after the bar; else the whole key
  nlohmann::ordered_json args;
};

// A call as the gate hands it on, with the rules that admitted it.
struct NativeCall {
  CallMessage message;
  CallResolver resolver;
  std::vector<CommandAccessRule> rules;
};

// A facility: answers whether it knows the call's command (it then settles it).
using Facility = std::function<bool(NativeCall&&)>;
// The program's command handler: answers whether it handled the call.
using CommandHandler = std::function<bool(NativeCall)>;

// What the shell layer plugs into the gate.
struct GateHandlers {
  // The facility registered under that exact name, or nullptr.
  std::function<const Facility*(std::string_view name)> find_facility;
  CommandHandler dispatch_command;
  // The key of the bridge's channel-data fetch, exempt from the check.
  std::string channel_fetch_key;
};

// The calling window as the shell holds it: its label is read under its lock.
struct CallingWindow {
  std::mutex& mutex;
  const std::string& label;
};

// One call as the bridge delivered it.
struct IncomingCall {
  std::string command_key;     // exactly as the page sent it
  std::string webview_label;
  // The calling document's security origin as the engine serialised it in
  // the bridge's own script world ("null" when opaque).
  std::string caller_origin;
  std::string invocation_key;  // as the call carried it
  // The arguments as the page's JSON text, in the bridge's own buffer (valid
  // while the call is handled), read only once the call is admitted. Nothing
  // when the bridge holds them back until asked.
  std::optional<std::string_view> args_json;
  // Asks the bridge for the arguments of an admitted call that came without
  // them; the bridge then sends the whole call again, with them.
  std::function<void()> request_args;
  CallResolver resolver;
};

// The refusal and routing texts.
std::string not_allowed_text(std::string_view key);
std::string plugin_not_found_text(std::string_view facility);
std::string command_not_found_text(std::string_view command);

// How deeply an admitted call's arguments may nest arrays and objects. What
// reads them later (store values, event payloads) copies and writes them
// recursively, so a deeper call is refused before it is parsed.
inline constexpr std::size_t kMaxArgumentsDepth = 128;
// The answers to an admitted call whose arguments cannot be read, or that
// nest deeper than kMaxArgumentsDepth.
std::string invalid_arguments_text();
std::string arguments_too_deep_text();

// The line written when a call carries the wrong invocation key.
inline constexpr std::string_view kInvocationKeyMismatchLine =
    "[ipc] call dropped: invocation key mismatch";

// The shell's entry for one page call, on the main thread: checks the
// invocation key, judges the origin, asks the table under the authority lock
// and then the window lock, refuses or routes with no lock held. Key, origin
// and command are decided before the arguments are looked at: a dropped or
// refused call never reads them. An admitted call is always answered: one
// whose arguments do not parse, or nest too deeply, is rejected.
void handle_native_call(GuardedAuthority& authority, const InvocationKey& key,
                        const GateHandlers& handlers, CallingWindow window, IncomingCall call);

}  // namespace corlune::context
