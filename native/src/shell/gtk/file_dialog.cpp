#include "shell/gtk/file_dialog.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "shell/gtk/main_thread.hpp"

namespace tessaline::shell::gtk {

GtkFileFilter* new_html_filter() {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "网页");
    // GTK matches patterns by case; these are the spellings a local item accepts.
    for (const char* pattern : {"*.html", "*.htm", "*.HTML", "*.HTM"}) gtk_file_filter_add_pattern(filter, pattern);
    return filter;
}

Result<std::optional<std::string>> GtkFileDialog::pick_html_file() {
    using Answer = Result<std::optional<std::string>>;
    // The dialog runs its own loop on the main thread; the calling thread waits for the answer.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    post_to_main([promise] {
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), new_html_filter());
        const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
        std::optional<std::string> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
            // A chosen entry that has no local path (a remote location) is answered as an empty path.
            gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            chosen = path != nullptr ? std::string(path) : std::string();
            g_free(path);
        }
        g_object_unref(chooser);
        promise->set_value(Answer(std::move(chosen)));
    });
    return answer.get();
}

}  // namespace tessaline::shell::gtk
