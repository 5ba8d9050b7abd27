// Reads a JSON array of URL texts from standard input, evaluates `new URL(text)` for each in
// one WebKitGTK page and prints one JSON string a line: the href, or null when it throws.
// Run under a display: xvfb-run -a ./webview_urls < inputs.json > webview.txt

#include <stdio.h>
#include <stdlib.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static char* inputs;
static int status = 1;

static const char* script_template =
    "(() => {"
    "  const inputs = %s;"
    "  return inputs.map((s) => {"
    "    try { return JSON.stringify(new URL(s).href); } catch (e) { return 'null'; }"
    "  }).join('\\n');"
    "})()";

static void on_result(GObject* source, GAsyncResult* result, gpointer data) {
    (void)data;
    GError* error = NULL;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == NULL) {
        fprintf(stderr, "script failed: %s\n", error->message);
        g_error_free(error);
    } else {
        char* text = jsc_value_to_string(value);
        fputs(text, stdout);
        fputc('\n', stdout);
        g_free(text);
        g_object_unref(value);
        status = 0;
    }
    gtk_main_quit();
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)data;
    if (event != WEBKIT_LOAD_FINISHED) return;
    char* script = g_strdup_printf(script_template, inputs);
    webkit_web_view_evaluate_javascript(view, script, -1, NULL, NULL, NULL, on_result, NULL);
    g_free(script);
}

static char* read_all(FILE* file) {
    GString* text = g_string_new(NULL);
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) g_string_append_len(text, chunk, (gssize)n);
    return g_string_free(text, FALSE);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    inputs = read_all(stdin);
    GtkWidget* window = gtk_offscreen_window_new();
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>urls</title>", "http://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    g_free(inputs);
    return status;
}
