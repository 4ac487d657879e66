/*
 * Builds an in-memory menu model out of MenuNode trees held through shared_ptr. MenuEntry and
 * MenuBar wrap a node, and their accessors fall back to defaults when the handle is empty. The
 * make_ functions fill in one node per entry, and standard_menu_bar assembles the default
 * four-menu layout from them. ModelMenuOps reads and edits a nested menu's children list in place,
 * checking the handle, the kind and the position before each edit.
 */
#include "shell/api/menu.hpp"

#include <utility>

namespace corlune::shell {

namespace {

// Accessors return references, so an empty entry needs these long-lived objects to refer to; a
// temporary would dangle.
const std::string kEmpty;
const std::optional<std::string> kNoAccel;

// Sets the fields every kind has; kind-specific fields keep their defaults until the caller fills
// them.
std::shared_ptr<MenuNode> node_of(MenuEntryKind kind, std::string id, std::string text,
                                  bool enabled) {
  auto n = std::make_shared<MenuNode>();
  n->kind = kind;
  n->id = std::move(id);
  n->text = std::move(text);
  n->enabled = enabled;
  return n;
}

}  // namespace

// An empty entry reads as a disabled, unchecked StandardItem with empty id and text and no action.
MenuEntryKind MenuEntry::kind() const { return node_ ? node_->kind : MenuEntryKind::StandardItem; }
const std::string& MenuEntry::id() const { return node_ ? node_->id : kEmpty; }
const std::string& MenuEntry::text() const { return node_ ? node_->text : kEmpty; }
bool MenuEntry::enabled() const { return node_ && node_->enabled; }
const std::optional<std::string>& MenuEntry::accelerator() const {
  return node_ ? node_->accelerator : kNoAccel;
}
std::optional<StandardAction> MenuEntry::standard_action() const {
  return node_ ? node_->action : std::nullopt;
}
bool MenuEntry::checked() const { return node_ && node_->checked; }

// The bar's root is a nested-menu node with no text, and its children are the top-level menus.
MenuBar::MenuBar() : node_(node_of(MenuEntryKind::NestedMenu, "", "", true)) {}

// Nested menus carry no id and are always enabled.
MenuEntry make_nested_menu(std::string text, std::vector<MenuEntry> entries) {
  auto n = node_of(MenuEntryKind::NestedMenu, "", std::move(text), true);
  n->children = std::move(entries);
  return MenuEntry(std::move(n));
}

// Standard items carry no id; the action identifies them.
MenuEntry make_standard_item(StandardAction action, std::string text,
                             std::optional<std::string> accelerator) {
  auto n = node_of(MenuEntryKind::StandardItem, "", std::move(text), true);
  n->action = action;
  n->accelerator = std::move(accelerator);
  return MenuEntry(std::move(n));
}

MenuEntry make_custom_item(std::string id, std::string text, bool enabled,
                           std::optional<std::string> accelerator) {
  auto n = node_of(MenuEntryKind::CustomItem, std::move(id), std::move(text), enabled);
  n->accelerator = std::move(accelerator);
  return MenuEntry(std::move(n));
}

// Check items take no accelerator.
MenuEntry make_check_item(std::string id, std::string text, bool checked, bool enabled) {
  auto n = node_of(MenuEntryKind::CheckItem, std::move(id), std::move(text), enabled);
  n->checked = checked;
  return MenuEntry(std::move(n));
}

// Only kind, id, text and the enabled flag are stored; no icon data is kept in the node.
MenuEntry make_icon_item(std::string id, std::string text, bool enabled) {
  return MenuEntry(node_of(MenuEntryKind::IconItem, std::move(id), std::move(text), enabled));
}

MenuBar make_menu_bar(std::vector<MenuEntry> entries) {
  MenuBar bar;
  bar.node()->children = std::move(entries);
  return bar;
}

MenuBar standard_menu_bar(const std::string& product_name) {
  using A = StandardAction;
  // A separator is a standard item with empty text.
  auto sep = [] { return make_standard_item(A::Separator, ""); };
  // Four top-level menus: the product's, Edit, View and Window. Only Quit, Toggle Full Screen and
  // Close Window get accelerators.
  return make_menu_bar({
      make_nested_menu(product_name,
                       {
                           make_standard_item(A::About, "&About"),
                           sep(),
                           make_standard_item(A::Hide, "&Hide"),
                           sep(),
                           make_standard_item(A::Quit, "&Quit", "<Control>q"),
                       }),
      // No accelerators on the editing items: application accelerators
      // take keys before the webview, and pages must keep seeing Ctrl+C,
      // Ctrl+Z and the like (the webview does the editing itself).
      make_nested_menu("&Edit",
                       {
                           make_standard_item(A::Undo, "&Undo"),
                           make_standard_item(A::Redo, "&Redo"),
                           sep(),
                           make_standard_item(A::Cut, "Cu&t"),
                           make_standard_item(A::Copy, "&Copy"),
                           make_standard_item(A::Paste, "&Paste"),
                           make_standard_item(A::SelectAll, "Select &All"),
                       }),
      make_nested_menu("&View",
                       {
                           make_standard_item(A::ToggleFullScreen, "Toggle &Full Screen", "F11"),
                       }),
      make_nested_menu("&Window",
                       {
                           make_standard_item(A::Minimize, "&Minimize"),
                           make_standard_item(A::Maximize, "Ma&ximize"),
                           sep(),
                           make_standard_item(A::CloseWindow, "&Close Window", "<Control>w"),
                       }),
  });
}

// Always succeeds and gives the top-level entries.
Result<std::vector<MenuEntry>> ModelMenuOps::menu_entries(const MenuBar& bar) {
  return bar.node()->children;
}

Result<std::vector<MenuEntry>> ModelMenuOps::menu_entries(const MenuEntry& nested) {
  // Rejects both empty handles and entries of any other kind.
  if (!nested.valid() || nested.kind() != MenuEntryKind::NestedMenu) {
    return ShellError::make("menu entry is not a nested menu");
  }
  return nested.node()->children;
}

Result<std::string> ModelMenuOps::menu_item_text(const MenuEntry& item) {
  if (!item.valid()) return ShellError::make("menu item is gone");
  return item.text();
}

Result<MenuEntry> ModelMenuOps::new_custom_item(const std::string& id, const std::string& label,
                                                bool enabled,
                                                const std::optional<std::string>& accelerator) {
  // The label may be empty, but the id may not.
  if (id.empty()) return ShellError::make("a custom menu item needs an id");
  return make_custom_item(id, label, enabled, accelerator);
}

Result<MenuEntry> ModelMenuOps::take_menu_entry_at(const MenuEntry& nested, std::size_t position) {
  if (!nested.valid() || nested.kind() != MenuEntryKind::NestedMenu) {
    return ShellError::make("menu entry is not a nested menu");
  }
  auto& children = nested.node()->children;
  // Only existing positions are accepted: with 3 children, 0 to 2 work and 3 fails with "position
  // 3 of 3 entries".
  if (position >= children.size()) {
    return ShellError::make("menu position out of range",
                            "position " + std::to_string(position) + " of " +
                                std::to_string(children.size()) + " entries");
  }
  // Copied before the erase, so the entry handed back still refers to its node once it is out of
  // the list.
  MenuEntry taken = children[position];
  children.erase(children.begin() + static_cast<std::ptrdiff_t>(position));
  return taken;
}

Result<void> ModelMenuOps::insert_menu_entry(const MenuEntry& nested, MenuEntry entry,
                                             std::size_t position) {
  if (!nested.valid() || nested.kind() != MenuEntryKind::NestedMenu) {
    return ShellError::make("menu entry is not a nested menu");
  }
  if (!entry.valid()) return ShellError::make("menu entry is empty");
  auto& children = nested.node()->children;
  // One past the end is allowed and appends: with 3 children, 3 appends and 4 fails.
  if (position > children.size()) {
    return ShellError::make("menu position out of range",
                            "position " + std::to_string(position) + " of " +
                                std::to_string(children.size()) + " entries");
  }
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
  return success();
}

// Always succeeds.
Result<MenuBar> ModelMenuOps::default_application_menu(const std::string& product_name) {
  return standard_menu_bar(product_name);
}

}  // namespace corlune::shell
