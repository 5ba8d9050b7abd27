#pragma once

// The engine's context menu: a page of the program's own gets none (its Reload would throw away
// a running countdown or broadcast), except in a text field the editing items; the viewer keeps
// what a web page needs, without the items that would save a file or open another window.

#include <webkit2/webkit2.h>

#include "shell/gtk/gobject_ptr.hpp"

namespace tessaline::shell::gtk {

// Connects the rule to the view for as long as `handlers` keep it.
void limit_context_menu(WebKitWebView* view, bool own_pages, SignalHandlers& handlers);

}  // namespace tessaline::shell::gtk
