#pragma once

// The window manager lists its windows bottom to top in _NET_CLIENT_LIST_STACKING on the root
// window. The watch tells its owner each time that list changes, for as long as it lives.

#include <functional>
#include <vector>

#include <gdk/gdk.h>

namespace tessaline::shell::gtk {

class StackingWatch {
public:
    // `restacked` runs on the main thread with the listed X windows, bottom to top.
    using Restacked = std::function<void(const std::vector<unsigned long>& stacking)>;

    explicit StackingWatch(Restacked restacked);
    ~StackingWatch();
    StackingWatch(const StackingWatch&) = delete;
    StackingWatch& operator=(const StackingWatch&) = delete;

private:
    static GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer data);
    void read_list() const;

    Restacked restacked_;
    GdkWindow* root_;
};

}  // namespace tessaline::shell::gtk
