// The application's menus: the menu bar built from the core's model, its
// accelerators, and the actions its items run.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/window.hpp"

namespace corlune::shell {

namespace {

// The model's label as GTK's: '&' marks the mnemonic in the model, '_' in
// GTK.
std::string gtk_mnemonic_label(const std::string& text) {
  // Each '&&' becomes a literal '&', a lone '&' (even a trailing one) becomes GTK's '_' mnemonic
  // marker, and each '_' is doubled so GTK shows it as text. For example, "Save && &Quit_x"
  // becomes "Save & _Quit__x".
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out.push_back('&');
        ++i;
      } else {
        out.push_back('_');
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The application action that runs a standard item, or nullptr for a
// separator.
const char* standard_action_name(StandardAction a) {
  // Every enumerator has a case; the return after the switch only covers a value outside the enum.
  switch (a) {
    case StandardAction::About: return "about";
    case StandardAction::Separator: return nullptr;
    case StandardAction::Hide: return "hide";
    case StandardAction::Quit: return "quit";
    case StandardAction::Undo: return "undo";
    case StandardAction::Redo: return "redo";
    case StandardAction::Cut: return "cut";
    case StandardAction::Copy: return "copy";
    case StandardAction::Paste: return "paste";
    case StandardAction::SelectAll: return "select-all";
    case StandardAction::ToggleFullScreen: return "toggle-fullscreen";
    case StandardAction::Minimize: return "minimize";
    case StandardAction::Maximize: return "maximize";
    case StandardAction::CloseWindow: return "close-window";
  }
  return nullptr;
}

// The accelerators a menu being built asks for: detailed action -> accel.
using Accelerators = std::vector<std::pair<std::string, std::string>>;

// Declared ahead because append_entry and build_menu call each other, once per level of nested
// menus.
GMenu* build_menu(const std::vector<MenuEntry>& entries, Accelerators& accels);

void append_entry(GMenu* section, const MenuEntry& e, Accelerators& accels) {
  switch (e.kind()) {
    case MenuEntryKind::NestedMenu: {
      // The submenu is built into the same accels vector, so one vector collects the accelerators
      // of the whole tree. The parent menu keeps its own reference to it, so the local one is
      // dropped.
      GMenu* sub = build_menu(e.node()->children, accels);
      g_menu_append_submenu(section, gtk_mnemonic_label(e.text()).c_str(), G_MENU_MODEL(sub));
      g_object_unref(sub);
      break;
    }
    case MenuEntryKind::StandardItem: {
      const char* name = standard_action_name(*e.standard_action());
      // Only a Separator has no name. build_menu turns separators into section breaks before they
      // get here, so this only drops one given straight to append_entry, as install_menu does for
      // top-level entries.
      if (!name) break;
      // The "app." prefix resolves against the application's action map, where add_menu_actions
      // registers these names.
      std::string detailed = std::string("app.") + name;
      g_menu_append(section, gtk_mnemonic_label(e.text()).c_str(), detailed.c_str());
      if (e.accelerator()) accels.emplace_back(detailed, *e.accelerator());
      break;
    }
    case MenuEntryKind::CustomItem:
    case MenuEntryKind::CheckItem:
    case MenuEntryKind::IconItem: {
      GMenuItem* item = g_menu_item_new(gtk_mnemonic_label(e.text()).c_str(), nullptr);
      // Both actions take the entry's id as a string target. A disabled entry points at the action
      // add_menu_actions never enables, so GTK draws it insensitive.
      const char* action = e.enabled() ? "app.menu-select" : "app.menu-select-disabled";
      g_menu_item_set_action_and_target_value(item, action, g_variant_new_string(e.id().c_str()));
      g_menu_append_item(section, item);
      g_object_unref(item);
      // Only enabled custom, check and icon items get a shortcut.
      if (e.enabled() && e.accelerator()) {
        // The detailed name carries the target, e.g. id "save" prints as app.menu-select('save'),
        // the form gtk_application_set_accels_for_action matches.
        gchar* detailed =
            g_action_print_detailed_name(action, g_variant_new_string(e.id().c_str()));
        accels.emplace_back(detailed, *e.accelerator());
        g_free(detailed);
      }
      break;
    }
  }
}

// Separators become section breaks, GTK's way of drawing them.
GMenu* build_menu(const std::vector<MenuEntry>& entries, Accelerators& accels) {
  GMenu* menu = g_menu_new();
  GMenu* section = g_menu_new();
  // A section is appended only when it has items, so leading, trailing or repeated separators
  // never leave empty sections. A fresh section then collects what follows.
  auto flush = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    }
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const auto& e : entries) {
    if (e.kind() == MenuEntryKind::StandardItem &&
        e.standard_action() == StandardAction::Separator) {
      flush();
      continue;
    }
    append_entry(section, e, accels);
  }
  // The last run of items is appended, and the fresh section flush leaves behind is released
  // unused.
  flush();
  g_object_unref(section);
  return menu;
}

}  // namespace

void GtkBackend::add_menu_actions() {
  GActionMap* map = G_ACTION_MAP(app_);

  // The string parameter is the entry's id, as set by append_entry. The host gets it and then the
  // page gets the keyboard back.
  GSimpleAction* select = g_simple_action_new("menu-select", G_VARIANT_TYPE_STRING);
  g_signal_connect(select, "activate",
                   G_CALLBACK(+[](GSimpleAction*, GVariant* param, gpointer self) {
                     auto* backend = static_cast<GtkBackend*>(self);
                     backend->host_->on_menu_selection(g_variant_get_string(param, nullptr));
                     backend->return_focus_to_webview();
                   }),
                   this);
  g_action_map_add_action(map, G_ACTION(select));
  g_object_unref(select);

  // This action has no activate handler and stays disabled. It exists only so disabled entries
  // resolve to an insensitive action.
  GSimpleAction* disabled = g_simple_action_new("menu-select-disabled", G_VARIANT_TYPE_STRING);
  g_simple_action_set_enabled(disabled, FALSE);
  g_action_map_add_action(map, G_ACTION(disabled));
  g_object_unref(disabled);

  // Every StandardAction except Separator, which has no action. The names come from
  // standard_action_name, so they match the ones append_entry puts in the menu.
  const StandardAction all[] = {
      StandardAction::About,     StandardAction::Hide,  StandardAction::Quit,
      StandardAction::Undo,      StandardAction::Redo,  StandardAction::Cut,
      StandardAction::Copy,      StandardAction::Paste, StandardAction::SelectAll,
      StandardAction::ToggleFullScreen, StandardAction::Minimize, StandardAction::Maximize,
      StandardAction::CloseWindow,
  };
  for (StandardAction a : all) {
    GSimpleAction* action = g_simple_action_new(standard_action_name(a), nullptr);
    // Each action's handler gets its own heap record. The destroy notify deletes it when the
    // closure is released together with the action, which the map keeps alive after the local
    // unref.
    struct Data {
      GtkBackend* self;
      StandardAction action;
    };
    g_signal_connect_data(action, "activate",
                          G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                            auto* d = static_cast<Data*>(data);
                            d->self->perform_standard_action(d->action);
                            d->self->return_focus_to_webview();
                          }),
                          new Data{this, a},
                          +[](gpointer data, GClosure*) { delete static_cast<Data*>(data); },
                          GConnectFlags(0));
    g_action_map_add_action(map, G_ACTION(action));
    g_object_unref(action);
  }
}

void GtkBackend::return_focus_to_webview() {
  // After the action the keyboard is still with the menu's item: the page
  // takes it, so that its own keys (Escape for its panels) work without a
  // click. The menu bar does not take it back (keep_keyboard_off_idle_menu_bar).
  (void)post([this] {
    // The window is looked up when the posted work runs, not when the action fired. With no window
    // left, nothing happens.
    if (Window* w = active_window()) gtk_widget_grab_focus(GTK_WIDGET(w->view));
  });
}

// The window a menu action goes to: the active one, else the first.
GtkBackend::Window* GtkBackend::active_window() {
  GtkWindow* active = gtk_application_get_active_window(app_);
  // The active window may be one windows_ does not hold, such as a dialog. The loop then finds
  // nothing and the first entry in windows_ order is used, or null when there are none.
  for (auto& [label, w] : windows_) {
    if (w->window == active) return w.get();
  }
  return windows_.empty() ? nullptr : windows_.begin()->second.get();
}

void GtkBackend::perform_standard_action(StandardAction a) {
  Window* w = active_window();
  // Editing commands go to the chosen window's web view; without a window they do nothing.
  auto edit = [&](const char* command) {
    if (w) webkit_web_view_execute_editing_command(w->view, command);
  };
  switch (a) {
    case StandardAction::About:
      // With no window, the about dialog opens without a parent.
      gtk_show_about_dialog(w ? w->window : nullptr, "program-name",
                            config_.product_name.c_str(), "version", config_.version.c_str(),
                            nullptr);
      break;
    // Hide has no separate behaviour here: it minimizes the window like Minimize.
    case StandardAction::Hide:
    case StandardAction::Minimize:
      if (w) gtk_window_minimize(w->window);
      break;
    case StandardAction::Quit:
      g_application_quit(G_APPLICATION(app_));
      break;
    case StandardAction::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case StandardAction::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case StandardAction::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case StandardAction::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case StandardAction::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case StandardAction::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case StandardAction::ToggleFullScreen:
      if (w) {
        if (gtk_window_is_fullscreen(w->window)) {
          gtk_window_unfullscreen(w->window);
        } else {
          gtk_window_fullscreen(w->window);
        }
      }
      break;
    case StandardAction::Maximize:
      if (w) {
        if (gtk_window_is_maximized(w->window)) {
          gtk_window_unmaximize(w->window);
        } else {
          gtk_window_maximize(w->window);
        }
      }
      break;
    case StandardAction::CloseWindow:
      if (w) gtk_window_close(w->window);
      break;
    case StandardAction::Separator:
      break;
  }
}

Result<void> GtkBackend::install_menu(const MenuBar& bar) {
  Accelerators accels;
  GMenu* menubar = g_menu_new();
  // Top-level entries go through append_entry directly, not build_menu, so a top-level separator
  // is dropped rather than made a section break.
  for (const auto& e : bar.node()->children) append_entry(menubar, e, accels);
  // Accelerators of the menu that is taken down go with it.
  for (const auto& detailed : installed_accels_) {
    const char* none[] = {nullptr};
    gtk_application_set_accels_for_action(app_, detailed.c_str(), none);
  }
  installed_accels_.clear();
  for (const auto& [detailed, accel] : accels) {
    const char* wanted[] = {accel.c_str(), nullptr};
    gtk_application_set_accels_for_action(app_, detailed.c_str(), wanted);
    // Remembered so the next install_menu can clear exactly these names.
    installed_accels_.push_back(detailed);
  }
  // The application takes its own reference to the model, so the local one is dropped.
  gtk_application_set_menubar(app_, G_MENU_MODEL(menubar));
  g_object_unref(menubar);
  return success();
}

}  // namespace corlune::shell
