#pragma once

// Owning pointers for the reference-counted objects of GLib, GTK and WebKit (a GObject, or a
// boxed type with a ref/unref pair of its own), and the signal handlers an owner connects.
// `adopt` takes over the reference a *_new call returned, `adopt_floating` sinks a widget's
// floating one, `retain` takes a new one.

#include <memory>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

namespace tessaline::shell::gtk {

template <class T>
struct GRef {
    static T* ref(T* p) { return static_cast<T*>(g_object_ref(p)); }
    static void unref(T* p) { g_object_unref(p); }
};
template <>
struct GRef<WebKitScriptMessageReply> {
    static WebKitScriptMessageReply* ref(WebKitScriptMessageReply* p) { return webkit_script_message_reply_ref(p); }
    static void unref(WebKitScriptMessageReply* p) { webkit_script_message_reply_unref(p); }
};
template <>
struct GRef<WebKitUserScript> {
    static WebKitUserScript* ref(WebKitUserScript* p) { return webkit_user_script_ref(p); }
    static void unref(WebKitUserScript* p) { webkit_user_script_unref(p); }
};
template <>
struct GRef<GBytes> {
    static GBytes* ref(GBytes* p) { return g_bytes_ref(p); }
    static void unref(GBytes* p) { g_bytes_unref(p); }
};
template <>
struct GRef<SoupMessageHeaders> {
    static SoupMessageHeaders* ref(SoupMessageHeaders* p) { return soup_message_headers_ref(p); }
    static void unref(SoupMessageHeaders* p) { soup_message_headers_unref(p); }
};
#if WEBKIT_CHECK_VERSION(2, 42, 0)
template <>
struct GRef<WebKitFeatureList> {
    static WebKitFeatureList* ref(WebKitFeatureList* p) { return webkit_feature_list_ref(p); }
    static void unref(WebKitFeatureList* p) { webkit_feature_list_unref(p); }
};
#endif
// Not counted: one owner frees it.
template <>
struct GRef<GError> {
    static void unref(GError* p) { g_error_free(p); }
};

template <class T>
struct GUnref {
    void operator()(T* p) const {
        if (p != nullptr) GRef<T>::unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

template <class T>
[[nodiscard]] GPtr<T> adopt(T* p) {
    return GPtr<T>(p);
}
template <class T>
[[nodiscard]] GPtr<T> adopt_floating(T* p) {
    return GPtr<T>(p != nullptr ? static_cast<T*>(g_object_ref_sink(p)) : nullptr);
}
template <class T>
[[nodiscard]] GPtr<T> retain(T* p) {
    return GPtr<T>(p != nullptr ? GRef<T>::ref(p) : nullptr);
}

// A string GLib allocated for us.
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFree>;

// The handlers an owner connected to signals, each by its id; disconnected when the owner lets
// go (or earlier, with disconnect()). A handler GObject already dropped when its instance was
// disposed is skipped. Each instance is held until then.
class SignalHandlers {
public:
    SignalHandlers() = default;
    ~SignalHandlers() { disconnect(); }
    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;

    template <class T>
    void connect(T* instance, const char* signal, GCallback handler, gpointer data) {
        const gulong id = g_signal_connect(instance, signal, handler, data);
        connected_.emplace_back(retain(G_OBJECT(instance)), id);
    }

    void disconnect() {
        for (auto& [instance, id] : connected_) {
            if (g_signal_handler_is_connected(instance.get(), id)) g_signal_handler_disconnect(instance.get(), id);
        }
        connected_.clear();
    }

private:
    std::vector<std::pair<GPtr<GObject>, gulong>> connected_;
};

}  // namespace tessaline::shell::gtk
