// Keeps the keyboard with the page unless a menu of the menu bar is open.
#pragma once

#include <gtk/gtk.h>

namespace corlune::shell {

// The menu bar of `window` takes the keyboard only while one of its menus is
// open. GTK moves the keyboard to a menu bar item as soon as the pointer
// enters it, and so can a pointer crossing that arrives just after a menu
// closed: the window's child (the page) gets it back before the next input
// event, so that typing with the pointer over the bar still reaches the page.
// F10 and a click still open the menus, which then take the keyboard.
void keep_keyboard_off_idle_menu_bar(GtkWindow* window);

}  // namespace corlune::shell
