// Keeps the keyboard with the page unless a menu of the menu bar is open.
#include "shell/gtk/menu_focus.hpp"

namespace corlune::shell {

namespace {

// Whether a popover below `widget` is showing: an open menu of the menu bar.
bool has_open_popover(GtkWidget* widget) {
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) {
    if ((GTK_IS_POPOVER(c) && gtk_widget_get_visible(c)) || has_open_popover(c)) return true;
  }
  return false;
}

// The idle menu bar holding the keyboard of `window`, or null.
GtkWidget* idle_menu_bar_with_focus(GtkWindow* window) {
  GtkWidget* focus = gtk_window_get_focus(window);
  GtkWidget* bar = focus ? gtk_widget_get_ancestor(focus, GTK_TYPE_POPOVER_MENU_BAR) : nullptr;
  return bar && !has_open_popover(bar) ? bar : nullptr;
}

gboolean give_keyboard_to_page(gpointer data) {
  auto* window = GTK_WINDOW(data);
  GtkWidget* page = gtk_window_get_child(window);
  if (page && idle_menu_bar_with_focus(window)) gtk_widget_grab_focus(page);
  return G_SOURCE_REMOVE;
}

void on_focus_moved(GObject* object, GParamSpec*, gpointer) {
  auto* window = GTK_WINDOW(object);
  if (!idle_menu_bar_with_focus(window)) return;
  // Not inside the focus change itself: F10 and the arrow keys move to a
  // menu title and open its menu in one call, and the menu is open by the
  // time this runs. High priority runs it before the next input event.
  g_idle_add_full(G_PRIORITY_HIGH, give_keyboard_to_page, g_object_ref(window), g_object_unref);
}

}  // namespace

void keep_keyboard_off_idle_menu_bar(GtkWindow* window) {
  g_signal_connect(window, "notify::focus-widget", G_CALLBACK(on_focus_moved), nullptr);
}

}  // namespace corlune::shell
