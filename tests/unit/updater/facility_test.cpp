// The facility's page commands: what a page may pass and what is refused
// before any request is made.
#include <gtest/gtest.h>

#include "shell/facilities/updater/updater_facility.hpp"

namespace {
namespace shell = corlune::shell;

// `handled` is what Facility::handle returned, and `text` records how the resolver was last
// settled.
struct Outcome {
  bool handled = false;
  std::string text;  // "reject <text>" / "resolve <json>" / "" when unsettled
};

// Runs one page command through the facility and reports whether the facility took it and how the
// call was settled. The resolver writes into a shared string, so `text` stays empty when neither
// resolve nor reject ran before handle returned.
Outcome call(shell::Facility& f, const std::string& command, shell::Json args) {
  auto out = std::make_shared<std::string>();
  shell::CallResolver resolver([out](shell::Json v) { *out = "resolve " + v.dump(); },
                               [out](std::string e) { *out = "reject " + e; });
  shell::NativeCall c{shell::CallMessage{command, std::move(args)}, resolver, {}};
  Outcome o;
  o.handled = f.handle(std::move(c), shell::CallerInfo{"main", "main"});
  o.text = *out;
  return o;
}

TEST(UpdaterPageCommands, RefusedOptionsAndUnknownResources) {
  auto f = shell::updater_facility();
  EXPECT_EQ(f->name(), "updater");
  using J = shell::Json;
  // kEllipsis marks the point where a quoted value was cut.
  const std::string kEllipsis = "\xe2\x80\xa6";
  const struct {
    const char* command;
    J args;
    std::string text;
  } cases[] = {
      {"check", J{{"proxy", "http://127.0.0.1:3128"}}, "reject the self-updater takes no proxy from pages"},
      {"check", J{{"target", "linux-aarch64"}}, "reject the self-updater takes no target from pages"},
      {"check", J{{"timeout", "soon"}}, "reject invalid value for `timeout`: expected milliseconds"},
      {"check", J{{"timeout", -1}}, "reject invalid value for `timeout`: expected milliseconds"},
      {"check", J{{"headers", J{{"X-Evil", "a\r\nHost: other"}}}}, "reject invalid header `X-Evil`"},
      {"check", J{{"headers", J{{"Bad Name", "v"}}}}, "reject invalid header `Bad Name`"},
      {"check", J{{"headers", J{{"X-Num", 5}}}}, "reject invalid value for `headers`"},
      {"check", J{{"headers", "X-A: b"}}, "reject invalid value for `headers`"},
      {"download_and_install", J{{"rid", 42}}, "reject update resource 42 not found"},
      {"download", J::object(), "reject update resource null not found"},
      {"install", J{{"rid", "1"}}, "reject update resource \"1\" not found"},
      // What a page passes is quoted up to 2,048 characters.
      {"install", J{{"rid", std::string(5000, 'r')}},
       "reject update resource \"" + std::string(2047, 'r') + kEllipsis + " not found"},
      {"check", J{{"headers", J{{std::string(5000, 'H') + " x", "v"}}}},
       "reject invalid header `" + std::string(2048, 'H') + kEllipsis + "`"},
      {"check", J{{"headers", J{{std::string(1500, 'H') + " x", "v"}}}},
       "reject invalid header `" + std::string(1500, 'H') + " x`"},
  };
  // Each case must be handled and rejected with exactly its text. A rid is quoted as its JSON
  // text: 42 stays 42, a missing rid is null, and "1" keeps its quotes. For 5000 r's the quote is
  // the opening quote mark plus 2047 r's (2048 characters), then kEllipsis. A header name of 1502
  // characters is under the limit and is quoted whole.
  for (const auto& c : cases) {
    auto o = call(*f, c.command, c.args);
    EXPECT_TRUE(o.handled) << c.command;
    EXPECT_EQ(o.text, c.text) << c.args.dump();
  }
  // Commands the facility does not have are left to the gate.
  auto unknown = call(*f, "relaunch", J::object());
  // A command the facility lacks returns false and never touches the resolver, so the text stays
  // empty.
  EXPECT_FALSE(unknown.handled);
  EXPECT_EQ(unknown.text, "");
}

}  // namespace
