/*
 * Decides whether a page call may reach a native command, and routes it when it may. Caller
 * origins are judged from engine-given addresses, and the access table is searched by command key
 * for deny rules and then allow rules. handle_native_call chains these steps in order: invocation
 * key, origin, rule lookup under the authority and window locks, and routing to a facility or to
 * the program's handler. Arguments are checked for depth and parsed only after admission. Copies
 * of a CallResolver share one atomic flag, so the first resolve or reject settles the call.
 */
#include "context/access_gate.hpp"

#include <cstdio>

#include <sodium.h>

#include "corlune/build_settings.hpp"

namespace corlune::context {
namespace {

bool origin_matches(const CallOrigin& rule, const CallerOrigin& caller) {
  // A local rule admits only local callers; a remote rule needs a remote caller whose address
  // parsed, since a caller with no address matches no pattern.
  if (std::holds_alternative<LocalOrigin>(rule)) return std::holds_alternative<LocalCaller>(caller);
  const auto* remote = std::get_if<RemoteCaller>(&caller);
  if (!remote || !remote->url) return false;
  return std::get<RemoteOriginPattern>(rule).matches(*remote->url);
}

bool labels_match(const CommandAccessRule& rule, std::string_view window_label,
                  std::string_view webview_label) {
  // Either list suffices: one matching webview pattern or one matching window pattern admits the
  // call, and a rule with both lists empty admits nothing.
  for (const auto& p : rule.webview_patterns) {
    if (p.matches(webview_label)) return true;
  }
  for (const auto& p : rule.window_patterns) {
    if (p.matches(window_label)) return true;
  }
  return false;
}

bool admits(const CommandAccessRule& rule, std::string_view window_label,
            std::string_view webview_label, const CallerOrigin& origin) {
  return origin_matches(rule.origin, origin) && labels_match(rule, window_label, webview_label);
}

// Whether JSON text opens more than `limit` arrays and objects within one
// another, counted outside strings. One pass that stops at the first level
// too many; text that is not JSON is left to the parser.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside a string only the escape and the closing quote matter, so brackets in string text
    // never count, and an escaped quote does not end the string.
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With limit 2, text "[[[" returns true at the third bracket, while "[[]]" ends at depth 0
      // and returns false.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

AccessAuthority build_access_authority(ManifestMap manifests, CommandAccessTable table) {
  // No facility here keeps scope values, so there are no scope caches to prepare.
  return AccessAuthority{std::move(manifests),         std::move(table.allowed),
                         std::move(table.denied),      std::move(table.command_scopes),
                         std::move(table.global_scopes), table.has_own_manifest};
}

CallerOrigin judge_caller_origin(std::string_view engine_url) {
  return judge_caller_origin(engine_url, settings::kAppScheme, settings::kAppHost);
}

CallerOrigin judge_caller_origin(std::string_view engine_url, std::string_view app_scheme,
                                 std::string_view app_host) {
  auto url = parse_url(engine_url);
  // Local: the app scheme with the app host (any port). The app scheme's base
  // address is also the only base of the shell's own pages, and no other
  // protocol is registered, so this one test covers all three rules.
  if (url && url->scheme == app_scheme && url->has_host() && url->host == app_host)
    return LocalCaller{};
  return RemoteCaller{std::move(url)};
}

CallerOrigin judge_caller_security_origin(std::string_view serialized_origin) {
  if (serialized_origin != "null") {
    std::string root(serialized_origin);
    root.push_back('/');
    // Only text the address's own origin gives back exactly is an origin.
    auto url = parse_url(root);
    if (url && url->has_host() && url->origin() == serialized_origin)
      return judge_caller_origin(root);
  }
  return RemoteCaller{};
}

std::optional<std::vector<CommandAccessRule>> check_command_access(
    const AccessAuthority& authority, std::string_view key, std::string_view window_label,
    std::string_view webview_label, const CallerOrigin& origin) {
  // A deny rule refuses on origin alone: labels are not consulted, and one origin match among the
  // key's deny rules ends the check before any allow rule is read.
  if (auto denied = authority.denied.find(key); denied != authority.denied.end()) {
    for (const auto& rule : denied->second) {
      if (origin_matches(rule.origin, origin)) return std::nullopt;
    }
  }
  auto allowed = authority.allowed.find(key);
  // A key with no allow entry is refused, and so is a key whose allow rules all fail for this
  // window, webview or origin.
  if (allowed == authority.allowed.end()) return std::nullopt;
  // Count first so that a refusal allocates nothing and an admission
  // allocates once.
  std::size_t count = 0;
  for (const auto& rule : allowed->second) {
    if (admits(rule, window_label, webview_label, origin)) ++count;
  }
  if (count == 0) return std::nullopt;
  std::vector<CommandAccessRule> rules;
  rules.reserve(count);
  for (const auto& rule : allowed->second) {
    if (admits(rule, window_label, webview_label, origin)) rules.push_back(rule);
  }
  return rules;
}

InvocationKey InvocationKey::generate() {
  // The library must be initialised before its random source is used; if initialisation fails the
  // process aborts, since no key can be made.
  if (sodium_init() < 0) std::abort();
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  // The hex buffer holds 33 bytes, 32 digits plus the terminating NUL, and the string is built
  // from the 32 digits only; the raw bytes are then wiped.
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return InvocationKey(std::string(hex, sizeof bytes * 2));
}

bool InvocationKey::matches(std::string_view candidate) const {
  // A length difference returns at once; only candidates of equal length go to the constant-time
  // compare, which reads exactly text_.size() bytes of each.
  if (candidate.size() != text_.size()) return false;
  return sodium_memcmp(candidate.data(), text_.data(), text_.size()) == 0;
}

CallResolver::CallResolver(ResolveFn resolve, RejectFn reject)
    : state_(std::make_shared<State>()) {
  state_->resolve = std::move(resolve);
  state_->reject = std::move(reject);
}

bool CallResolver::resolve(nlohmann::ordered_json value) const {
  // exchange returns the previous flag, so of two racing settle calls exactly one sees false and
  // runs its callback; a missing callback still marks the call settled.
  if (state_->settled.exchange(true)) return false;
  if (state_->resolve) state_->resolve(std::move(value));
  return true;
}

bool CallResolver::reject(std::string error) const {
  if (state_->settled.exchange(true)) return false;
  if (state_->reject) state_->reject(std::move(error));
  return true;
}

bool CallResolver::settled() const { return state_->settled.load(); }

std::string not_allowed_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}
std::string plugin_not_found_text(std::string_view facility) {
  return "plugin " + std::string(facility) + " not found";
}
std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}
std::string invalid_arguments_text() { return "invalid arguments"; }
std::string arguments_too_deep_text() {
  return "invalid arguments: nested deeper than " + std::to_string(kMaxArgumentsDepth) + " levels";
}

void handle_native_call(GuardedAuthority& guarded, const InvocationKey& invocation_key,
                        const GateHandlers& handlers, CallingWindow window, IncomingCall call) {
  if (!invocation_key.matches(call.invocation_key)) {
    // Neither key is written: the line says only that they differ.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kInvocationKeyMismatchLine.size()),
                 kInvocationKeyMismatchLine.data());
    return;
  }

  const CallerOrigin origin = judge_caller_security_origin(call.caller_origin);

  std::optional<std::vector<CommandAccessRule>> rules;
  bool has_own_manifest;
  {
    // Locks are taken authority first and window second, and both are released before any reject
    // or routing runs a callback.
    std::lock_guard<std::mutex> authority_lock(guarded.mutex);
    {
      std::lock_guard<std::mutex> window_lock(window.mutex);
      rules = check_command_access(guarded.authority, call.command_key, window.label,
                                   call.webview_label, origin);
    }
    has_own_manifest = guarded.authority.has_own_manifest;
  }

  const std::string& key = call.command_key;
  constexpr std::string_view kPluginPrefix = "plugin:";
  // For "plugin:updater|check" the facility is "updater" and the command is "check";
  // "plugin:updater" with no bar gives an empty command, and text after a second bar is dropped.
  const bool facility_call = std::string_view(key).substr(0, kPluginPrefix.size()) == kPluginPrefix;
  std::string facility_name;
  std::string command_name;
  if (facility_call) {
    std::string_view rest = std::string_view(key).substr(kPluginPrefix.size());
    std::size_t bar = rest.find('|');
    facility_name = std::string(rest.substr(0, bar));
    if (bar != std::string_view::npos) {
      std::string_view after = rest.substr(bar + 1);
      command_name = std::string(after.substr(0, after.find('|')));
    }
  } else {
    command_name = key;
  }

  const bool local = std::holds_alternative<LocalCaller>(origin);
  // A plain command from a local page skips the rule check unless the program ships its own
  // manifest; facility calls and remote callers are always checked.
  bool check_applies = facility_call || !local || has_own_manifest;
  // The emptiness test keeps an unset fetch key from exempting a call whose key is also empty.
  if (!handlers.channel_fetch_key.empty() && key == handlers.channel_fetch_key) check_applies = false;
  if (check_applies && !rules) {
    call.resolver.reject(not_allowed_text(key));
    return;
  }

  const Facility* facility = nullptr;
  if (facility_call) {
    facility = handlers.find_facility ? handlers.find_facility(facility_name) : nullptr;
    if (!facility || !*facility) {
      call.resolver.reject(plugin_not_found_text(facility_name));
      return;
    }
  }

  // Only now are the arguments looked at. The call is answered once: asked
  // for its arguments (the bridge then sends it again, whole) or settled.
  if (!call.args_json) {
    // Without arguments the call is either asked for them, which leaves it unsettled until the
    // bridge sends it again, or rejected when there is no way to ask.
    if (call.request_args) {
      call.request_args();
    } else {
      call.resolver.reject(invalid_arguments_text());
    }
    return;
  }
  // The depth scan runs on the raw text before the parser does, because the parser builds nested
  // values recursively.
  if (nests_deeper_than(*call.args_json, kMaxArgumentsDepth)) {
    call.resolver.reject(arguments_too_deep_text());
    return;
  }
  auto args = nlohmann::ordered_json::parse(*call.args_json, nullptr, false);
  if (args.is_discarded()) {
    call.resolver.reject(invalid_arguments_text());
    return;
  }

  NativeCall native{CallMessage{command_name, std::move(args)}, call.resolver,
                    rules ? std::move(*rules) : std::vector<CommandAccessRule>{}};
  if (facility_call) {
    // A facility that returns false did not know the command and did not settle the call, so the
    // gate rejects it here.
    if (!(*facility)(std::move(native))) call.resolver.reject(command_not_found_text(command_name));
    return;
  }
  if (!handlers.dispatch_command || !handlers.dispatch_command(std::move(native)))
    call.resolver.reject(command_not_found_text(command_name));
}

}  // namespace corlune::context
