#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/api/result.hpp"

namespace corlune::shell {

enum class MenuEntryKind { CustomItem, NestedMenu, StandardItem, CheckItem, IconItem };

// What a standard item does; the backend performs it.
enum class StandardAction {
  About,
  Separator,
  Hide,        // minimises the window
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  ToggleFullScreen,
  Minimize,
  Maximize,
  CloseWindow,
};

struct MenuNode;

// One menu entry. A handle: copies refer to the same entry, so a nested menu
// listed from a bar can be changed in place.
class MenuEntry {
 public:
  MenuEntry() = default;
  MenuEntryKind kind() const;
  bool valid() const { return node_ != nullptr; }
  // Custom, check and icon items: their id. Empty for others.
  const std::string& id() const;
  // The label as shown (nested menus, custom/check/icon items) or the
  // standard item's text; '&' marks the mnemonic, "&&" a literal ampersand.
  const std::string& text() const;
  bool enabled() const;
  const std::optional<std::string>& accelerator() const;  // e.g. "<Control>q"
  std::optional<StandardAction> standard_action() const;
  bool checked() const;

  const std::shared_ptr<MenuNode>& node() const { return node_; }
  explicit MenuEntry(std::shared_ptr<MenuNode> node) : node_(std::move(node)) {}
  bool operator==(const MenuEntry& o) const { return node_ == o.node_; }

 private:
  std::shared_ptr<MenuNode> node_;
};

// The application menu: an ordered list of entries (normally nested menus).
class MenuBar {
 public:
  MenuBar();
  const std::shared_ptr<MenuNode>& node() const { return node_; }
  bool operator==(const MenuBar& o) const { return node_ == o.node_; }

 private:
  std::shared_ptr<MenuNode> node_;
};

// The chosen item of a menu event.
struct MenuSelection {
  std::string id;
};

struct MenuNode {
  MenuEntryKind kind = MenuEntryKind::NestedMenu;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::optional<StandardAction> action;
  std::vector<MenuEntry> children;  // nested menus and the bar
};

// Plain constructors of the model (no application needed).
MenuEntry make_nested_menu(std::string text, std::vector<MenuEntry> entries);
MenuEntry make_standard_item(StandardAction action, std::string text,
                             std::optional<std::string> accelerator = std::nullopt);
MenuEntry make_custom_item(std::string id, std::string text, bool enabled = true,
                           std::optional<std::string> accelerator = std::nullopt);
MenuEntry make_check_item(std::string id, std::string text, bool checked, bool enabled = true);
MenuEntry make_icon_item(std::string id, std::string text, bool enabled = true);
MenuBar make_menu_bar(std::vector<MenuEntry> entries);

// The shell's standard application menu for a product name: the application
// submenu (About "&About", Hide, Quit Ctrl+Q), Edit, View (full screen) and
// Window.
MenuBar standard_menu_bar(const std::string& product_name);

// The menu operations the program uses. The application reaches them through
// a MenuOps object that the backend supplies; the default one works on the
// model above and installs through the backend.
class MenuOps {
 public:
  virtual ~MenuOps() = default;
  virtual Result<std::vector<MenuEntry>> menu_entries(const MenuBar& bar) = 0;
  virtual Result<std::vector<MenuEntry>> menu_entries(const MenuEntry& nested) = 0;
  virtual Result<std::string> menu_item_text(const MenuEntry& item) = 0;
  virtual Result<MenuEntry> new_custom_item(const std::string& id, const std::string& label,
                                            bool enabled,
                                            const std::optional<std::string>& accelerator) = 0;
  virtual Result<MenuEntry> take_menu_entry_at(const MenuEntry& nested, std::size_t position) = 0;
  virtual Result<void> insert_menu_entry(const MenuEntry& nested, MenuEntry entry,
                                         std::size_t position) = 0;
  virtual Result<MenuBar> default_application_menu(const std::string& product_name) = 0;
};

// The model's own operations; install goes through the backend elsewhere.
class ModelMenuOps : public MenuOps {
 public:
  Result<std::vector<MenuEntry>> menu_entries(const MenuBar& bar) override;
  Result<std::vector<MenuEntry>> menu_entries(const MenuEntry& nested) override;
  Result<std::string> menu_item_text(const MenuEntry& item) override;
  Result<MenuEntry> new_custom_item(const std::string& id, const std::string& label, bool enabled,
                                    const std::optional<std::string>& accelerator) override;
  Result<MenuEntry> take_menu_entry_at(const MenuEntry& nested, std::size_t position) override;
  Result<void> insert_menu_entry(const MenuEntry& nested, MenuEntry entry,
                                 std::size_t position) override;
  Result<MenuBar> default_application_menu(const std::string& product_name) override;
};

}  // namespace corlune::shell
