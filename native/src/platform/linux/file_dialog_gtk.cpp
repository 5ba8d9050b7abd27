#include "platform/linux/file_dialog_gtk.hpp"

#include <gtk/gtk.h>

#include <future>

#include "platform/linux/main_thread.hpp"

namespace tessaline::platform {

GtkFileFilter* new_html_filter() {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "网页");
    // GTK matches patterns by case; these are the spellings a local item accepts.
    for (const char* pattern : {"*.html", "*.htm", "*.HTML", "*.HTM"}) gtk_file_filter_add_pattern(filter, pattern);
    return filter;
}

namespace {

using Answer = Result<std::optional<std::string>>;

void answer_dialog(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* promise = static_cast<std::promise<Answer>*>(data);
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // A chosen entry that has no local path (a remote location) is answered as an empty path.
        gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        chosen = path != nullptr ? std::string(path) : std::string();
        g_free(path);
    }
    promise->set_value(Answer(std::move(chosen)));
    delete promise;
    g_object_unref(dialog);
}

}  // namespace

Result<std::optional<std::string>> GtkFileDialog::pick_html_file() {
    // Shown, not run: a running dialog nests a loop, and with two open the first could answer
    // only after the second closed. The calling (blocking) thread waits for the answer.
    auto* promise = new std::promise<Answer>();
    auto answer = promise->get_future();
    post_to_main([promise] {
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), new_html_filter());
        g_signal_connect(chooser, "response", G_CALLBACK(answer_dialog), promise);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
    return answer.get();
}

}  // namespace tessaline::platform
