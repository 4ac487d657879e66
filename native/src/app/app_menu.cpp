// The program's About item in the application menu, and its menu event.
#include "app/app_menu.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace vessa_desktop_app_lib {

namespace shell = corlune::shell;

namespace {

struct AboutLocation {
  shell::MenuEntry menu;
  std::size_t position = 0;
};

// Only nested menus directly on the bar are searched, and in them only
// standard items; positions count entries of every kind.
shell::Result<std::optional<AboutLocation>> locate_about_item(const shell::Application& app,
                                                              const shell::MenuBar& bar) {
  shell::Result<std::vector<shell::MenuEntry>> top = app.menu_entries(bar);
  if (!top) return top.error();
  for (const shell::MenuEntry& entry : top.value()) {
    if (entry.kind() != shell::MenuEntryKind::NestedMenu) continue;
    shell::Result<std::vector<shell::MenuEntry>> items = app.menu_entries(entry);
    if (!items) return items.error();
    for (std::size_t pos = 0; pos < items.value().size(); ++pos) {
      const shell::MenuEntry& item = items.value()[pos];
      if (item.kind() != shell::MenuEntryKind::StandardItem) continue;
      // A text that cannot be read (a separator) simply does not match.
      shell::Result<std::string> text = app.menu_item_text(item);
      if (text && text.value() == kAboutSearchText) {
        return std::optional<AboutLocation>(AboutLocation{entry, pos});
      }
    }
  }
  return std::optional<AboutLocation>();
}

void write_stderr_line(std::string_view line) {
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace

shell::Result<void> replace_about_item(shell::Application& app) {
  std::optional<shell::MenuBar> current = app.current_application_menu();
  if (!current) {
    shell::Result<shell::MenuBar> standard = app.default_application_menu();
    if (!standard) return standard.error();
    current = standard.value();
  }
  const shell::MenuBar& bar = *current;

  shell::Result<std::optional<AboutLocation>> found = locate_about_item(app, bar);
  if (!found) return found.error();

  if (const std::optional<AboutLocation>& at = found.value()) {
    shell::Result<shell::MenuEntry> item = app.new_custom_item(
        std::string(kAboutItemId), std::string(kAboutItemLabel), true, std::nullopt);
    if (!item) return item.error();
    // The standard item is dropped; ours takes its exact position.
    shell::Result<shell::MenuEntry> removed = app.take_menu_entry_at(at->menu, at->position);
    if (!removed) return removed.error();
    shell::Result<void> inserted = app.insert_menu_entry(at->menu, item.value(), at->position);
    if (!inserted) return inserted.error();
  } else {
    write_stderr_line(kAboutNotFoundNotice);
  }

  return app.install_app_menu(bar);
}

void handle_menu_event(const shell::ApplicationHandle& app, const shell::MenuSelection& selection) {
  if (selection.id != kAboutItemId) return;
  // A failed send is neither reported nor retried.
  (void)app.emit_event_to(kMainWindowLabel, kShowAboutEvent, nullptr);
}

}  // namespace vessa_desktop_app_lib
