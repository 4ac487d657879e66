/*
 * Tests the access gate that every native call from the page passes through. A recording shell
 * object feeds calls to handle_native_call with the program's built access authority. Each call
 * returns one string: either what a facility or command handler received, with the origin rules it
 * was admitted under, or the rejection text. The cases cover the ACL decision by command key,
 * caller origin and window label, the reading of the serialised security origin, and the
 * invocation key check. They also cover argument reading under a nesting limit, lock release
 * during routing, allocation-free refusal and at-most-once settlement.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>

#include "context/access_gate.hpp"
#include "context/app_context.hpp"
#include "corlune/build_settings.hpp"

namespace ctx = corlune::context;

#include "alloc_counter.hpp"

namespace {

// The origin texts come from build settings, so every expected string below is assembled from them
// rather than written out.
const std::string kProd(corlune::settings::kProductionHost);
const std::string kLegacy(corlune::settings::kLegacyHost);
const std::string kLocal(corlune::settings::kWrapperOrigin);
// Set as handlers.channel_fetch_key below; calls with this key are expected to reach the
// __channel__ facility whatever the origin or window, and with no rules attached.
constexpr const char* kChannelKey = "plugin:__channel__|fetch";

// The context lives in a function-local static that is never deleted, so the returned reference
// stays valid for every test in the process; tests that need a changed authority copy it first.
const ctx::AccessAuthority& program_authority() {
  static const ctx::AppContext* context =
      new ctx::AppContext(ctx::build_app_context(ctx::make_embedded_asset_table()));
  return context->access_authority;
}

std::string describe(const std::vector<ctx::CommandAccessRule>& rules) {
  std::string out;
  for (const auto& r : rules) {
    out += out.empty() ? "" : ",";
    out += std::holds_alternative<ctx::LocalOrigin>(r.origin)
               ? "local"
               : std::get<ctx::RemoteOriginPattern>(r.origin).source_text;
  }
  return out;
}

// A shell stand-in: fake facilities and command handler that record what
// reached them.
struct FakeShell {
  // The authority together with its mutex; NoLockIsHeldWhileRouting try-locks this mutex from
  // inside a facility.
  ctx::GuardedAuthority guarded;
  // A fresh random key per shell; call() presents its bridge text unless a test passes other text.
  ctx::InvocationKey key = ctx::InvocationKey::generate();
  std::mutex window_mutex;
  // call_with overwrites the label before each call and hands it to the gate with window_mutex as
  // the calling window.
  std::string window_label = "main";
  // Looked up by name through handlers.find_facility; tests may replace an entry to observe
  // routing.
  std::map<std::string, ctx::Facility> facilities;
  // Cleared at the start of each call, so after a call it holds only what that call reached.
  std::vector<std::string> reached;
  ctx::GateHandlers handlers;

  explicit FakeShell(ctx::AccessAuthority authority) : guarded(std::move(authority)) {
    // Each facility logs "facility <name> <command> [<rules>]" and resolves with null, so a routed
    // call is settled exactly once.
    for (const char* name : {"shell", "store", "updater", "process", "notification", "app", "event", "image",
                             "menu", "path", "resources", "webview", "window", "__channel__"}) {
      facilities[name] = [this, n = std::string(name)](ctx::NativeCall&& call) {
        // Returning false is how a facility declines a command; the gate then rejects with
        // "Command from_path not found", as the routing cases expect.
        if (n == "image" && call.message.command == "from_path") return false;  // not offered
        reached.push_back("facility " + n + " " + call.message.command + " [" + describe(call.rules) + "]");
        call.resolver.resolve(nullptr);
        return true;
      };
    }
    // Unknown names give null, which the routing cases expect to become "plugin <name> not found".
    handlers.find_facility = [this](std::string_view name) -> const ctx::Facility* {
      auto it = facilities.find(std::string(name));
      return it == facilities.end() ? nullptr : &it->second;
    };
    // Only three own commands are recognised and any other returns false. This handler never
    // settles the resolver, so a dispatched call is recognised by its reached line, not by an
    // answer.
    handlers.dispatch_command = [this](ctx::NativeCall call) {
      const auto& name = call.message.command;
      if (name != "check_for_update" && name != "install_update_and_restart" && name != "capture_window")
        return false;
      reached.push_back("dispatch " + name + " [" + describe(call.rules) + "]");
      return true;
    };
    handlers.channel_fetch_key = kChannelKey;
  }

  // The outcome of one call: what it reached, or its rejection text.
  std::string call(const std::string& command_key, const std::string& origin,
                   const std::string& window = "main", std::string invocation = "") {
    // "null" is the JSON text of no arguments; the gate's argument reading accepts it for routed
    // calls.
    return call_with(command_key, origin, std::string("null"), window, std::move(invocation));
  }

  // The same with the arguments' text as the bridge carried it: nothing when
  // it held them back, and then `asks` counts the requests for them.
  std::string call_with(const std::string& command_key, const std::string& origin,
                        const std::optional<std::string>& args, const std::string& window = "main",
                        std::string invocation = "", bool can_ask = false) {
    window_label = window;
    reached.clear();
    asks = 0;
    std::string rejected;
    int answers = 0;
    // Both callbacks count answers, but only reject records text, which is how a rejection is told
    // apart from a resolution.
    ctx::CallResolver resolver([&](nlohmann::ordered_json) { ++answers; },
                               [&](std::string e) { ++answers; rejected = std::move(e); });
    std::function<void()> ask;
    // Left empty when asking is not allowed; the tests expect the gate to answer "invalid
    // arguments" instead of asking in that case.
    if (can_ask) ask = [this] { ++asks; };
    std::optional<std::string_view> args_view;
    if (args) args_view = *args;
    // Besides the origin and window, the call carries a fixed "main" label, this shell's own key
    // text unless another is given, the optional argument text and the ask callback.
    ctx::handle_native_call(guarded, key, handlers, {window_mutex, window_label},
                            {command_key, "main", origin,
                             invocation.empty() ? key.text_for_bridge() : invocation, args_view,
                             std::move(ask), resolver});
    // A call may be answered or may ask for its arguments, never both and never twice.
    EXPECT_LE(answers + asks, 1) << "a call is answered at most once";
    // Outcomes are read in order: rejection, then a request for arguments, then exactly one
    // reached line. Anything else reports "unsettled"; for example, a call dropped by the key
    // check answers nothing and reaches nothing.
    if (!rejected.empty()) {
      EXPECT_TRUE(reached.empty());
      return "reject " + rejected;
    }
    if (asks == 1) return "asked for the arguments";
    if (reached.size() != 1) return "unsettled";
    return reached[0];
  }
  // Written by the ask lambda through this; reset by call_with before each call.
  int asks = 0;
};

}  // namespace

// Admitted calls show the rules they were admitted under. For example, event listen from local
// carries "[local,local]" because that key holds the common run of rules twice.
TEST(AccessGate, DecidesAndRoutesEachCall) {
  FakeShell shell(program_authority());
  const std::string prod = "https://" + kProd + "/*";
  const std::string legacy = "https://" + kLegacy + "/*";
  struct Case {
    std::string key;
    std::string origin;
    std::string window;
    std::string expected;
  };
  const std::string acl = "reject Command ";
  // Matching is exact throughout. A changed letter case, a trailing space, an empty key, a key
  // without "|", or a window label other than exactly "main" all fall to the ACL refusal.
  std::vector<Case> cases = {
      {"check_for_update", kLocal, "main", "dispatch check_for_update [local]"},
      {"install_update_and_restart", "https://" + kProd, "main",
       "dispatch install_update_and_restart [" + prod + "]"},
      {"plugin:store|load", "https://" + kProd, "main", "facility store load [" + prod + "]"},
      {"plugin:app|version", "https://" + kLegacy, "main", "facility app version [" + legacy + "]"},
      {"plugin:event|listen", kLocal, "main", "facility event listen [local,local]"},
      {"plugin:event|listen", "https://" + kProd, "main", "facility event listen [" + prod + "," + prod + "]"},
      {"plugin:shell|open", kLocal, "main", "facility shell open [local]"},
      {"plugin:shell|open", std::string(corlune::settings::kWrapperOrigin) + ":8080", "main",
       "facility shell open [local]"},
      {"capture_window", kLocal, "main", acl + "capture_window not allowed by ACL"},
      {"capture_window", "https://" + kProd, "main", acl + "capture_window not allowed by ACL"},
      {"plugin:shell|execute", kLocal, "main", acl + "plugin:shell|execute not allowed by ACL"},
      {"plugin:window|close", kLocal, "main", acl + "plugin:window|close not allowed by ACL"},
      {"plugin:tray|new", kLocal, "main", "reject plugin tray not found"},
      {"plugin:image|from_path", kLocal, "main", "reject Command from_path not found"},
      {"plugin:menu", kLocal, "main", acl + "plugin:menu not allowed by ACL"},
      {"Plugin:menu|append", kLocal, "main", acl + "Plugin:menu|append not allowed by ACL"},
      {"plugin:event|Listen", kLocal, "main", acl + "plugin:event|Listen not allowed by ACL"},
      {"check_for_update ", kLocal, "main", acl + "check_for_update  not allowed by ACL"},
      {"", kLocal, "main", acl + " not allowed by ACL"},
      {"check_for_update", kLocal, "other", acl + "check_for_update not allowed by ACL"},
      {"plugin:store|load", kLocal, "Main", acl + "plugin:store|load not allowed by ACL"},
      {"plugin:store|load", "https://" + kProd, "", acl + "plugin:store|load not allowed by ACL"},
      // The channel-data fetch is never refused.
      {kChannelKey, "https://evil.example", "other", "facility __channel__ fetch []"},
      {kChannelKey, "null", "main", "facility __channel__ fetch []"},
  };
  // Callers that are remote and match no pattern, the program's own command
  // included; opaque origins and text that is no origin among them.
  for (const std::string& origin : std::vector<std::string>{"http://localhost:3003", "http://127.0.0.1:3000", "http://[::1]:3000", "http://" + kProd,
        "https://" + kProd + ".evil.example", "https://" + kProd + "@evil.example", "https://" + kProd + ".",
        "https://" + kProd + ":8443", "https://evil.example/?https://" + kProd,
        "https://" + std::string(corlune::settings::kAuthProviderDomain), "null", "", "not a url",
        "corlune://localhost.evil", "corlune://LOCALHOST", "https://" + kProd + "/", "https://" + kProd + "/app",
        "http://" + std::string(corlune::settings::kWrapperHttpHost), "data:text/html,x", "about:blank"}) {
    // Each unmatched origin is tried on an own command and on a plugin command; both must be
    // refused, never routed.
    cases.push_back({"check_for_update", origin, "main", acl + "check_for_update not allowed by ACL"});
    cases.push_back({"plugin:store|set", origin, "main", acl + "plugin:store|set not allowed by ACL"});
  }
  // Development origins exist only in some builds; when present, localhost:3001 is admitted and
  // its rule text is the development pattern.
  if (corlune::settings::kDevOrigins) {
    cases.push_back({"check_for_update", "http://localhost:3001", "main",
                     "dispatch check_for_update [http://localhost:3001/*]"});
  }
  // A 10000-character key is refused and echoed whole in the message.
  cases.push_back({std::string(10000, 'k'), kLocal, "main", acl + std::string(10000, 'k') + " not allowed by ACL"});
  for (const auto& c : cases) {
    // The key is cut to 60 characters so that the 10000-character case does not flood the trace.
    SCOPED_TRACE(c.key.substr(0, 60) + " from " + c.origin + " in " + c.window);
    EXPECT_EQ(shell.call(c.key, c.origin, c.window), c.expected);
  }
}

// The caller is judged by its document's security origin as the engine
// serialises it; only exactly that form counts, anything else is opaque.
TEST(AccessGate, CallerIsJudgedByTheSerialisedSecurityOrigin) {
  const std::string wrapper(corlune::settings::kWrapperOrigin);
  const std::string prod = "https://" + kProd;
  struct Case {
    std::string origin;
    std::string judged;  // "local", "opaque", or the address a remote caller is matched by
  };
  const Case cases[] = {
      {wrapper, "local"},
      {wrapper + ":8080", "local"},
      {prod, prod + "/"},
      {"http://localhost:3000", "http://localhost:3000/"},
      {"http://[::1]:3000", "http://[::1]:3000/"},
      {"null", "opaque"},
      {"", "opaque"},
      {prod + "/", "opaque"},
      {prod + "/app?x#y", "opaque"},
      {prod + ":443", "opaque"},
      {"HTTPS://" + kProd, "opaque"},
      {" " + prod, "opaque"},
      {"https://user@" + kProd, "opaque"},
      {wrapper + "/index.html", "opaque"},
      {"file://", "opaque"},
      {"about:blank", "opaque"},
  };
  for (const Case& c : cases) {
    // Local callers stay "local"; a remote caller without a parsed URL is reported as "opaque".
    const ctx::CallerOrigin judged = ctx::judge_caller_security_origin(c.origin);
    std::string got = "local";
    if (const auto* remote = std::get_if<ctx::RemoteCaller>(&judged))
      got = remote->url ? remote->url->href() : "opaque";
    EXPECT_EQ(got, c.judged) << '"' << c.origin << '"';
  }
}

TEST(AccessGate, OwnManifestFlagAndDeniedRules) {
  auto authority = program_authority();
  // Modifies a copy, so the shared authority used by other tests is untouched.
  authority.has_own_manifest = false;
  FakeShell without(authority);
  // Local own commands skip the check; remote ones are still checked.
  EXPECT_EQ(without.call("capture_window", kLocal), "dispatch capture_window []");
  EXPECT_EQ(without.call("check_for_update", kLocal), "dispatch check_for_update [local]");
  EXPECT_EQ(without.call("capture_window", "https://" + kProd),
            "reject Command capture_window not allowed by ACL");
  // With the check skipped, an unknown own command is reported as not found rather than refused by
  // the ACL.
  EXPECT_EQ(without.call("no_such_command", kLocal), "reject Command no_such_command not found");

  authority = program_authority();
  // A local deny rule with empty pattern lists and no scope id.
  authority.denied["plugin:store|get"] = {ctx::CommandAccessRule{ctx::LocalOrigin{}, {}, {}, std::nullopt}};
  FakeShell denied(authority);
  // A local denied rule refuses local calls in every window, labels aside.
  EXPECT_EQ(denied.call("plugin:store|get", kLocal), "reject Command plugin:store|get not allowed by ACL");
  // The deny rule is local only, so a production caller is still admitted by its allowed rule.
  EXPECT_EQ(denied.call("plugin:store|get", "https://" + kProd),
            "facility store get [https://" + kProd + "/*]");
}

TEST(AccessGate, WrongInvocationKeyIsDroppedWithOneLine) {
  FakeShell shell(program_authority());
  // Three wrong texts: the right length but all zeros, too short, and the real key with one extra
  // character.
  const std::string wrong(shell.key.text_for_bridge().size(), '0');
  for (const std::string& presented : {wrong, std::string("x"), shell.key.text_for_bridge() + "0"}) {
    testing::internal::CaptureStderr();
    // A mismatched key leaves the call neither answered nor routed.
    EXPECT_EQ(shell.call("check_for_update", kLocal, "main", presented), "unsettled");
    std::string err = testing::internal::GetCapturedStderr();
    // Stderr gets exactly the fixed mismatch line, and neither the real nor the presented key may
    // appear in it.
    EXPECT_EQ(err, std::string(ctx::kInvocationKeyMismatchLine) + "\n");
    EXPECT_EQ(err.find(shell.key.text_for_bridge()), std::string::npos);
    EXPECT_EQ(err.find(presented), std::string::npos);
  }
  // Keys are 128 random bits in hex and differ between runs.
  auto a = ctx::InvocationKey::generate();
  auto b = ctx::InvocationKey::generate();
  // 32 hex characters encode 128 bits.
  EXPECT_EQ(a.text_for_bridge().size(), 32u);
  EXPECT_NE(a.text_for_bridge(), b.text_for_bridge());
  EXPECT_TRUE(a.matches(a.text_for_bridge()));
  EXPECT_FALSE(a.matches(b.text_for_bridge()));
}

// An admitted call's arguments are read with a nesting limit, and a call
// whose arguments cannot be read is answered, not dropped. Refused and
// dropped calls never read them.
TEST(AccessGate, AdmittedCallsArgumentsAreReadWithinTheNestingLimitAndAlwaysAnswered) {
  FakeShell shell(program_authority());
  // Wraps `inside` in `levels` openers and closers; nested(2, "[", "]") gives "[[]]".
  const auto nested = [](std::size_t levels, std::string_view open, std::string_view close,
                          std::string_view inside = "") {
    std::string text;
    text.reserve(levels * (open.size() + close.size()) + inside.size());
    for (std::size_t i = 0; i < levels; ++i) text += open;
    text += inside;
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  const std::string invalid = "reject invalid arguments";
  const std::string too_deep = "reject invalid arguments: nested deeper than 128 levels";
  const std::string set = "facility store set [local]";
  struct Case {
    std::string what;
    std::string args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", R"({"rid":1,"key":"k","value":[1,{"a":"b"}]})", set},
      {"not JSON", "not json", invalid},
      {"empty", "", invalid},
      {"truncated", R"({"rid":1,"key":"k","value":"abc)", invalid},
      {"lone surrogate as the page's JSON writes it", R"({"rid":1,"key":"k","value":"\ud800"})", invalid},
      {"trailing text", R"({"rid":1} x)", invalid},
      {"128 levels", R"({"v":)" + nested(127, "[", "]") + "}", set},
      {"129 levels", R"({"v":)" + nested(128, "[", "]") + "}", too_deep},
      {"128 levels of objects", nested(128, R"({"a":)", "}", "1"), set},
      {"129 levels of objects", nested(129, R"({"a":)", "}", "1"), too_deep},
      {"a million levels", nested(1000000, "[", "]"), too_deep},
      {"a million levels of objects", nested(1000000, R"({"a":)", "}", "1"), too_deep},
      {"a million unclosed levels", std::string(1000000, '['), too_deep},
      {"brackets inside strings", R"({"v":")" + std::string(1000, '[') + R"(\"[{"})", set},
      {"an escaped quote does not end its string", R"(["\"",)" + nested(128, "[", "]") + "]", too_deep},
      {"an escaped backslash ends its string", R"(["\\",)" + nested(128, "[", "]") + "]", too_deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shell.call_with("plugin:store|set", kLocal, c.args), c.expected);
    // The program's own commands read them the same way.
    const std::string dispatched = c.expected == set ? "dispatch check_for_update [local]" : c.expected;
    EXPECT_EQ(shell.call_with("check_for_update", kLocal, c.args), dispatched);
    // A refused call and a call with the wrong key never read them.
    EXPECT_EQ(shell.call_with("capture_window", kLocal, c.args),
              "reject Command capture_window not allowed by ACL");
    // Captures stderr only to swallow the key-mismatch line.
    testing::internal::CaptureStderr();
    EXPECT_EQ(shell.call_with("plugin:store|set", kLocal, c.args, "main", std::string(32, '0')), "unsettled");
    testing::internal::GetCapturedStderr();
  }
  // Held back by the bridge: asked for, and not answered; with no way to
  // ask, answered.
  EXPECT_EQ(shell.call_with("plugin:store|set", kLocal, std::nullopt, "main", "", true), "asked for the arguments");
  EXPECT_EQ(shell.call_with("plugin:store|set", kLocal, std::nullopt), invalid);
  EXPECT_EQ(shell.call_with("capture_window", kLocal, std::nullopt, "main", "", true),
            "reject Command capture_window not allowed by ACL");
}

TEST(AccessGate, NoLockIsHeldWhileRouting) {
  FakeShell shell(program_authority());
  int depth = 0;
  // Inside the facility both mutexes must be free, which shows the gate released them before
  // routing.
  shell.facilities["store"] = [&](ctx::NativeCall&& call) {
    EXPECT_TRUE(shell.guarded.mutex.try_lock());
    shell.guarded.mutex.unlock();
    EXPECT_TRUE(shell.window_mutex.try_lock());
    shell.window_mutex.unlock();
    // The first entry re-enters the gate with store get from local, which routes back into this
    // facility. The depth guard stops at two entries.
    if (depth++ == 0) {
      // A facility may call back into the gate.
      ctx::CallResolver inner([](nlohmann::ordered_json) {}, [](std::string) {});
      ctx::handle_native_call(shell.guarded, shell.key, shell.handlers, {shell.window_mutex, shell.window_label},
                              {"plugin:store|get", "main", kLocal, shell.key.text_for_bridge(), "{}", nullptr,
                               inner});
    }
    call.resolver.resolve(nullptr);
    return true;
  };
  shell.call("plugin:store|load", kLocal);
  EXPECT_EQ(depth, 2);
}

TEST(AccessGate, CheckAllocatesNothingOnRefusal) {
  const auto& authority = program_authority();
  const ctx::CallerOrigin local = ctx::LocalCaller{};
  // Uses judge_caller_origin on a URL and on unparsable text, unlike the security-origin judge
  // above.
  const ctx::CallerOrigin stranger = ctx::judge_caller_origin("https://evil.example/");
  const ctx::CallerOrigin garbled = ctx::judge_caller_origin("garbage");
  struct Case {
    std::string key;
    std::string window;
    const ctx::CallerOrigin* origin;
  };
  // The refused cases are: not in the ACL, the wrong window, an unmatched remote caller, a garbled
  // caller, and a 300-character key.
  const Case refused[] = {{"capture_window", "main", &local},
                          {"plugin:store|load", "other", &local},
                          {"plugin:store|load", "main", &stranger},
                          {"plugin:store|load", "main", &garbled},
                          {std::string(300, 'x'), "main", &local}};
  for (const auto& c : refused) {
    // The counter from alloc_counter.hpp counts only while g_counting is set, so only
    // check_command_access is measured; the case data was built beforehand.
    g_allocations = 0;
    g_counting = true;
    auto rules = ctx::check_command_access(authority, c.key, c.window, "main", *c.origin);
    g_counting = false;
    EXPECT_FALSE(rules);
    EXPECT_EQ(g_allocations.load(), 0u) << c.key.substr(0, 40);
  }
  // The counter does see the copies an admission makes.
  g_allocations = 0;
  g_counting = true;
  auto admitted = ctx::check_command_access(authority, "plugin:event|listen", "main", "main", local);
  g_counting = false;
  EXPECT_GT(g_allocations.load(), 0u);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(describe(*admitted), "local,local");
}

TEST(CallResolverTest, SettlesAtMostOnce) {
  int resolves = 0;
  std::vector<std::string> rejects;
  ctx::CallResolver r([&](nlohmann::ordered_json v) { resolves += v.get<int>(); },
                      [&](std::string e) { rejects.push_back(e); });
  // The copy shares settlement with r: once the copy resolves, r refuses both resolve and reject,
  // and only one callback ever runs.
  ctx::CallResolver copy = r;
  EXPECT_FALSE(r.settled());
  EXPECT_TRUE(copy.resolve(1));
  EXPECT_FALSE(r.resolve(2));
  EXPECT_FALSE(r.reject("late"));
  EXPECT_TRUE(r.settled());
  EXPECT_EQ(resolves, 1);
  EXPECT_TRUE(rejects.empty());
}
