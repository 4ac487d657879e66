/*
 * Tests replace_about_item and handle_menu_event against the fake shell backend. Each case builds
 * a fresh Application through build_app, which resets the fake's script and record, so failures
 * armed and installs or scripts recorded in one case never reach the next. The table test installs
 * a case's input bar, arms any failure through the case's before hook, runs replace_about_item
 * with stderr captured, then compares the rendered bar and the fake's install record with what the
 * case expects. The menu event tests put listeners on windows "main" and "other", send a
 * selection, run the posted tasks and count the scripts the fake ran.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/app_menu.hpp"
#include "context/app_context.hpp"
#include "fake_backend.hpp"
#include "shell/api/application.hpp"
#include "shell/core/app_core.hpp"

namespace {

namespace shell = corlune::shell;
using app_test::fake_record;
using app_test::fake_script;
using app_test::render_menu;
using shell::MenuEntry;
using shell::StandardAction;
using vessa_desktop_app_lib::handle_menu_event;
using vessa_desktop_app_lib::kAboutNotFoundNotice;
using vessa_desktop_app_lib::replace_about_item;

// The notice text the table test expects on stderr; it is first checked against the library's
// kAboutNotFoundNotice, so a change to that text fails once there instead of in every not-found
// case.
const std::string kNotice =
    "[menu] could not locate the default About item \xE2\x80\x94 "
    "leaving the native About panel in place\n";

// reset_fake must run before make_fake and build_application so the new app starts with no armed
// failures and an empty record; a failed build throws because ASSERT cannot be used in a function
// that returns a value.
shell::Application build_app() {
  app_test::reset_fake();
  shell::Result<shell::Application> app = shell::build_application(
      shell::new_application_builder(app_test::make_fake()),
      corlune::context::build_app_context(corlune::context::make_embedded_asset_table()));
  if (!app) throw std::runtime_error("build_application failed: " + app.error().debug);
  return std::move(app).value();
}

// Only the exact text "&About" gets StandardAction::About; every other text becomes a Hide item,
// so the near-miss texts below are standard items with the Hide action.
MenuEntry std_item(const std::string& text) {
  return shell::make_standard_item(text == "&About" ? StandardAction::About : StandardAction::Hide,
                                   text);
}
// A separator is a standard item with empty text; it still takes up a position among a menu's
// entries.
MenuEntry sep() { return shell::make_standard_item(StandardAction::Separator, ""); }
// The entry the expected bars hold where the About item was: a custom item with the id
// "about_corlune".
MenuEntry ours() { return shell::make_custom_item("about_corlune", "About Corlune"); }

// One case: the bar before, the bar expected after, and what else happens.
struct MenuCase {
  // Label passed to SCOPED_TRACE, so a failing assertion names its case.
  const char* what;
  // Builds the input bar; may mark entries as failing in the fake.
  std::function<shell::MenuBar()> input;
  std::function<shell::MenuBar()> expected;  // unused when an error is expected
  // When true, stderr must hold exactly kNotice; otherwise it must be empty.
  bool notice = false;
  std::string error;  // part of the expected error text; empty: success
  // Runs after the input bar has been installed and rendered, so a failure armed here hits
  // replace_about_item and not the test's own setup install.
  std::function<void()> before = [] {};
};

// Success with no notice: the input bar must end up rendered as expected.
MenuCase replaced(const char* what, std::function<shell::MenuBar()> input,
                  std::function<shell::MenuBar()> expected) {
  return MenuCase{what, std::move(input), std::move(expected), false, "", [] {}};
}
// Not found: the notice, and the menu is installed unchanged.
MenuCase not_found(const char* what, std::function<shell::MenuBar()> input) {
  // The same lambda serves as input and expected, so the expected rendering comes from a freshly
  // built copy of the unchanged input.
  return MenuCase{what, input, input, true, "", [] {}};
}
// expected is left null; the table test never calls it because the error branch ends the case
// first.
MenuCase fails(const char* what, std::function<shell::MenuBar()> input, std::string error,
               std::function<void()> before = [] {}, bool notice = false) {
  return MenuCase{what, std::move(input), nullptr, notice, std::move(error), std::move(before)};
}

// Every lambda builds a new bar on each call, so input and expected never share entries.
std::vector<MenuCase> menu_cases() {
  using shell::make_check_item;
  using shell::make_custom_item;
  using shell::make_icon_item;
  using shell::make_menu_bar;
  using shell::make_nested_menu;
  std::vector<MenuCase> cases;

  // The expected bar swaps entry 0 of the first nested menu, so this case relies on
  // standard_menu_bar putting the About item first in its first menu.
  cases.push_back(replaced("standard menu: ours takes the About item's place",
                   [] { return shell::standard_menu_bar("Corlune"); },
                   [] {
                     shell::MenuBar bar = shell::standard_menu_bar("Corlune");
                     auto& first = bar.node()->children[0].node()->children;
                     first[0] = ours();
                     return bar;
                   }));
  // The search stops at the first match: the second "&About" after the separator stays a standard
  // item.
  cases.push_back(replaced("two About items: only the first is replaced",
                   [] {
                     return make_menu_bar(
                         {make_nested_menu("App", {std_item("&About"), sep(), std_item("&About")})});
                   },
                   [] {
                     return make_menu_bar(
                         {make_nested_menu("App", {ours(), sep(), std_item("&About")})});
                   }));
  // The About item sits at index 3 after a check item, a separator and an icon item, so the
  // replacement must count entries of every kind to land in the same place.
  cases.push_back(replaced("positions count entries of every kind",
                   [] {
                     return make_menu_bar({make_nested_menu(
                         "App", {make_check_item("c", "Check", true), sep(),
                                 make_icon_item("i", "Icon"), std_item("&About"), sep()})});
                   },
                   [] {
                     return make_menu_bar({make_nested_menu(
                         "App", {make_check_item("c", "Check", true), sep(),
                                 make_icon_item("i", "Icon"), ours(), sep()})});
                   }));
  // "File" holds no About item, "Help" holds the first one and is edited, and the About in "More"
  // is left as it was.
  cases.push_back(replaced("the earliest nested menu on the bar wins",
                   [] {
                     return make_menu_bar({make_nested_menu("File", {std_item("&Hide")}),
                                           make_nested_menu("Help", {std_item("&About")}),
                                           make_nested_menu("More", {std_item("&About")})});
                   },
                   [] {
                     return make_menu_bar({make_nested_menu("File", {std_item("&Hide")}),
                                           make_nested_menu("Help", {ours()}),
                                           make_nested_menu("More", {std_item("&About")})});
                   }));

  // Not found: notice, menu unchanged (and still installed).
  auto bar_on_top = [] {
    // Only entries inside top-level nested menus are searched, so an About item directly on the
    // bar is not found.
    return make_menu_bar({std_item("&About"), make_nested_menu("App", {std_item("&Quit")})});
  };
  cases.push_back(not_found("About directly on the bar", bar_on_top));
  // An About item two levels down is not reached either.
  auto deep = [] {
    return make_menu_bar({make_nested_menu(
        "App", {make_nested_menu("Inner", {std_item("&About")}), std_item("&Quit")})});
  };
  cases.push_back(not_found("About in a menu nested inside a nested menu", deep));
  // A match needs the text to equal "&About" exactly; each of these differs by case, spacing, a
  // missing or moved ampersand, or extra text.
  auto near_misses = [] {
    return make_menu_bar({make_nested_menu(
        "App", {std_item("About"), std_item("&about"), std_item("&About "), std_item("x&About"),
                std_item(" &About"), std_item("About Corlune"), std_item("&ABOUT")})});
  };
  cases.push_back(not_found("texts that differ in any way", near_misses));
  // The text "&About" on custom, check and icon items does not count; only standard items are
  // read.
  auto other_kinds = [] {
    return make_menu_bar({make_nested_menu(
        "App", {make_custom_item("about", "&About"), make_check_item("c", "&About", false),
                make_icon_item("i", "&About")})});
  };
  cases.push_back(not_found("custom, check and icon items are not read", other_kinds));
  // With no menus at all the notice is written and the empty bar is still installed.
  auto empty = [] { return make_menu_bar({}); };
  cases.push_back(not_found("empty bar", empty));

  // A text that cannot be read does not match; a later one does.
  {
    // Shared so both lambdas refer to the same entry, whose node pointer is the key in
    // fail_text_of. This item carries StandardAction::About and is still skipped, so matching goes
    // by text; the later "&About" at index 2 is replaced.
    auto unreadable = std::make_shared<MenuEntry>(std_item("&About"));
    cases.push_back(replaced(
        "unreadable item text counts as no match",
         [unreadable] {
           // Armed inside input because the table test calls input only after build_app has reset
           // the fake.
           fake_script().fail_text_of.insert(unreadable->node().get());
           return make_menu_bar({make_nested_menu("App", {*unreadable, sep(), std_item("&About")})});
         },
         [unreadable] {
           return make_menu_bar({make_nested_menu("App", {*unreadable, sep(), ours()})});
         }));
  }
  // Menus after the match are never listed.
  {
    // Listing this menu's entries fails, so the case succeeds only if the search stops at the
    // match in "App" and never reaches "Later".
    auto after = std::make_shared<MenuEntry>(make_nested_menu("Later", {std_item("&Quit")}));
    cases.push_back(replaced("menus after the match are not listed",
                     [after] {
                       fake_script().fail_entries_of.insert(after->node().get());
                       return make_menu_bar({make_nested_menu("App", {std_item("&About")}), *after});
                     },
                     [after] { return make_menu_bar({make_nested_menu("App", {ours()}), *after}); }));
  }

  // Failures end the hook with the failing operation's error.
  {
    // A failure while listing a menu that comes before the match ends the call with an error
    // holding "entries", and no notice is written.
    auto before = std::make_shared<MenuEntry>(make_nested_menu("First", {std_item("&Hide")}));
    cases.push_back(fails("listing a nested menu before the match fails",
                          [before] {
                            fake_script().fail_entries_of.insert(before->node().get());
                            return make_menu_bar(
                                {*before, make_nested_menu("App", {std_item("&About")})});
                          },
                          "entries"));
  }
  auto standard = [] { return shell::standard_menu_bar("Corlune"); };
  // Arms an error value instead of a flag; the table test expects its "install" text to show up in
  // the returned error.
  auto install_fails = [] {
    fake_script().fail_install_menu = shell::ShellError::make("menu operation failed: install");
  };
  cases.push_back(fails("new_custom_item fails", standard, "new custom item",
                        [] { fake_script().fail_new_custom_item = true; }));
  cases.push_back(
      fails("take_menu_entry_at fails", standard, "take", [] { fake_script().fail_take = true; }));
  cases.push_back(
      fails("insert_menu_entry fails", standard, "insert", [] { fake_script().fail_insert = true; }));
  cases.push_back(fails("install_app_menu fails", standard, "install", install_fails));
  // The empty bar reaches the notice path, so the notice is still expected on stderr even though
  // the install that follows it fails.
  cases.push_back(
      fails("install_app_menu fails on the notice path", empty, "install", install_fails, true));
  return cases;
}

TEST(AppMenu, ReplaceAboutItemTable) {
  ASSERT_EQ(kAboutNotFoundNotice, kNotice);
  for (const MenuCase& c : menu_cases()) {
    SCOPED_TRACE(c.what);
    // A fresh app for each case keeps armed failures and recorded installs from leaking between
    // cases.
    shell::Application app = build_app();
    shell::MenuBar input = c.input();
    // The input bar is installed first so replace_about_item works on it; edits made to it show up
    // later through render_menu(input).
    ASSERT_TRUE(app.install_app_menu(input).ok());
    const std::string rendered_before = render_menu(input);
    // Counted after the setup install, so the checks below count only installs made by
    // replace_about_item.
    const std::size_t installs_before = fake_record().installed_menus.size();
    c.before();

    testing::internal::CaptureStderr();
    shell::Result<void> result = replace_about_item(app);
    const std::string written = testing::internal::GetCapturedStderr();

    EXPECT_EQ(written, c.notice ? kNotice : "");
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error().display.find(c.error), std::string::npos) << result.error().display;
      // Nothing was installed after the failure.
      EXPECT_EQ(fake_record().installed_menus.size(), installs_before);
      // Only a failure to create the custom item must leave the bar exactly as rendered before;
      // after the other failures the bar's state is not checked.
      if (c.error == "new custom item") {
        EXPECT_EQ(render_menu(input), rendered_before);
      }
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().debug;
    const std::string expected = render_menu(c.expected());
    EXPECT_EQ(render_menu(input), expected);
    // The edited (or unchanged) menu is installed in both cases.
    ASSERT_EQ(fake_record().installed_menus.size(), installs_before + 1);
    // The fake records each installed bar as its rendering, so it is compared with the expected
    // string.
    EXPECT_EQ(fake_record().installed_menus.back(), expected);
  }
}

// No bar is installed here: replace_about_item works on the bar the app starts with, and the first
// entry of its first menu becomes the custom item.
TEST(AppMenu, OurItemIsEnabledWithoutAccelerator) {
  shell::Application app = build_app();
  ASSERT_TRUE(replace_about_item(app).ok());
  std::optional<shell::MenuBar> bar = app.current_application_menu();
  ASSERT_TRUE(bar);
  // at() throws if the bar lacks the expected menu or entry instead of reading past the end.
  const MenuEntry item = bar->node()->children.at(0).node()->children.at(0);
  EXPECT_EQ(item.kind(), shell::MenuEntryKind::CustomItem);
  EXPECT_EQ(item.id(), "about_corlune");
  EXPECT_EQ(item.text(), "About Corlune");
  EXPECT_TRUE(item.enabled());
  EXPECT_FALSE(item.accelerator().has_value());
}

TEST(AppMenu, MenuEventSendsShowAboutToMainOnly) {
  struct Row {
    std::string id;
    std::size_t events;
  };
  // Only the exact id "about_corlune" sends one event; a changed case, a trailing space, a shorter
  // id or an empty one sends none.
  const std::vector<Row> rows = {{"about_corlune", 1}, {"About_corlune", 0},
                                 {"about_corlune ", 0}, {"about", 0}, {"", 0}};
  for (const Row& row : rows) {
    shell::Application app = build_app();
    // A document of the window `main` and one of another window listen.
    ASSERT_TRUE(app.new_window_builder("main").build_window().ok());
    ASSERT_TRUE(app.new_window_builder("other").build_window().ok());
    // Both windows listen for the same event, so a send to every listener would show up as a
    // script run in "other".
    shell::core_of(app)->events().listen("main", "show-about-corlune", 1);
    shell::core_of(app)->events().listen("other", "show-about-corlune", 2);
    testing::internal::CaptureStderr();
    handle_menu_event(app.handle(), shell::MenuSelection{row.id});
    // Delivery is posted, so scripts appear in the record only after the posted tasks have run.
    app_test::run_posted();
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, "") << row.id;
    std::size_t to_main = 0;
    // Every script run must target "main" and carry the event name; their count must match the
    // row.
    for (const auto& [webview, script] : fake_record().scripts_run) {
      EXPECT_EQ(webview, "main") << row.id;
      EXPECT_NE(script.find("show-about-corlune"), std::string::npos);
      ++to_main;
    }
    EXPECT_EQ(to_main, row.events) << '"' << row.id << '"';
  }
}

TEST(AppMenu, FailedSendIsIgnored) {
  for (bool window : {false, true}) {
    shell::Application app = build_app();
    // Without the window the send fails at once; with it, in delivery.
    if (window) {
      ASSERT_TRUE(app.new_window_builder("main").build_window().ok());
      shell::core_of(app)->events().listen("main", "show-about-corlune", 1);
      fake_script().fail_evaluate = true;
    }
    testing::internal::CaptureStderr();
    handle_menu_event(app.handle(), shell::MenuSelection{"about_corlune"});
    app_test::run_posted();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Either way the failure is swallowed: nothing goes to stderr and no script is recorded.
    EXPECT_TRUE(fake_record().scripts_run.empty());
  }
}

// The Window menu of the installed menu, in the words of a Linux desktop.
TEST(AppMenu, WindowMenuSaysMaximize) {
  shell::Application app = build_app();
  ASSERT_TRUE(replace_about_item(app).ok());
  std::optional<shell::MenuBar> bar = app.current_application_menu();
  ASSERT_TRUE(bar);
  std::vector<std::string> texts;
  for (const MenuEntry& menu : bar->node()->children) {
    if (menu.text() != "&Window") continue;
    for (const MenuEntry& item : menu.node()->children) texts.push_back(item.text());
  }
  // The empty text is the separator between the maximize and close entries.
  EXPECT_EQ(texts, (std::vector<std::string>{"&Minimize", "Ma&ximize", "", "&Close Window"}));
  EXPECT_EQ(render_menu(*bar).find("Zoom"), std::string::npos) << render_menu(*bar);
}

}  // namespace
