/*
 * Checks the model menu operations: the default application bar, its standard items and
 * accelerators, and taking out and inserting entries. These change the nested menu the bar itself
 * holds, not a copy.
 */
#include <gtest/gtest.h>

#include "shell/api/menu.hpp"

namespace corlune::shell {
namespace {

TEST(StandardMenu, AboutLeadsTheApplicationSubmenu) {
  ModelMenuOps ops;
  auto bar = ops.default_application_menu("Corlune");
  ASSERT_TRUE(bar.ok());
  auto top = ops.menu_entries(bar.value());
  ASSERT_TRUE(top.ok());
  // The default bar holds four nested menus, and the first is named after the application.
  ASSERT_EQ(top.value().size(), 4u);
  for (const auto& e : top.value()) EXPECT_EQ(e.kind(), MenuEntryKind::NestedMenu);
  EXPECT_EQ(top.value()[0].text(), "Corlune");

  auto app_menu = ops.menu_entries(top.value()[0]);
  ASSERT_TRUE(app_menu.ok());
  const auto& items = app_menu.value();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].kind(), MenuEntryKind::StandardItem);
  EXPECT_EQ(ops.menu_item_text(items[0]).value(), "&About");
  EXPECT_EQ(items[0].standard_action(), StandardAction::About);
  // The application submenu opens with About and closes with Quit, bound to Control+Q.
  EXPECT_EQ(items.back().standard_action(), StandardAction::Quit);
  EXPECT_EQ(items.back().accelerator(), std::optional<std::string>("<Control>q"));

  // The third top menu holds only the full-screen toggle.
  auto view = ops.menu_entries(top.value()[2]).value();
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0].standard_action(), StandardAction::ToggleFullScreen);
}

TEST(MenuOps, TakeAndInsertChangeTheBarInPlace) {
  ModelMenuOps ops;
  MenuBar bar = ops.default_application_menu("Corlune").value();
  MenuEntry app_menu = ops.menu_entries(bar).value()[0];
  const auto before = ops.menu_entries(app_menu).value();

  // Taking entry 0 removes About from the nested menu and hands it back, so the menu is one entry
  // shorter until the custom item is put in its place.
  auto taken = ops.take_menu_entry_at(app_menu, 0);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken.value().standard_action(), StandardAction::About);
  auto item = ops.new_custom_item("about_corlune", "About Corlune", true, std::nullopt);
  ASSERT_TRUE(item.ok());
  ASSERT_TRUE(ops.insert_menu_entry(app_menu, item.value(), 0).ok());

  // Seen again through the bar: the same nested menu was changed.
  const auto after = ops.menu_entries(ops.menu_entries(bar).value()[0]).value();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[0].kind(), MenuEntryKind::CustomItem);
  EXPECT_EQ(after[0].id(), "about_corlune");
  EXPECT_EQ(after[0].text(), "About Corlune");
  // Entries after the first compare equal to those read before the change, so neither call moved
  // the others.
  for (std::size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i], before[i]);
}

TEST(MenuOps, Errors) {
  ModelMenuOps ops;
  MenuEntry nested = make_nested_menu("M", {make_standard_item(StandardAction::Copy, "&Copy")});
  MenuEntry plain = make_custom_item("x", "X");

  EXPECT_FALSE(ops.menu_entries(plain).ok());
  // The nested menu built here has one entry, so index 1 is out of range for taking, and a plain
  // custom item refuses both taking and inserting.
  EXPECT_FALSE(ops.take_menu_entry_at(nested, 1).ok());
  EXPECT_FALSE(ops.take_menu_entry_at(plain, 0).ok());
  EXPECT_FALSE(ops.insert_menu_entry(nested, plain, 2).ok());
  EXPECT_FALSE(ops.insert_menu_entry(plain, make_custom_item("y", "Y"), 0).ok());
  EXPECT_FALSE(ops.insert_menu_entry(nested, MenuEntry(), 0).ok());
  EXPECT_FALSE(ops.new_custom_item("", "No id", true, std::nullopt).ok());
  // Inserting at an index equal to the size appends, while one past it, as with 2 above, fails.
  EXPECT_TRUE(ops.insert_menu_entry(nested, plain, 1).ok());  // at the end
  EXPECT_EQ(ops.menu_entries(nested).value().size(), 2u);
}

}  // namespace
}  // namespace corlune::shell
