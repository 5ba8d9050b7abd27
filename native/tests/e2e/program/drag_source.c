/* A window of the test's own that offers a link to be dragged away (text/uri-list, over XDND),
 * as a browser's address bar does. Prints "ready" once it is shown and "dropped" when a drag
 * from it ends; runs until it is ended.
 *
 * Usage: drag_source URI */

#include <gtk/gtk.h>
#include <stdio.h>

static const char* offered;

static void on_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data, guint info, guint time,
                   gpointer user) {
    (void)widget, (void)context, (void)info, (void)time, (void)user;
    gchar* uris[] = {(gchar*)offered, NULL};
    gtk_selection_data_set_uris(data, uris);
}

static void on_end(GtkWidget* widget, GdkDragContext* context, gpointer user) {
    (void)widget, (void)context, (void)user;
    puts("dropped");
    fflush(stdout);
}

static gboolean on_mapped(GtkWidget* widget, GdkEvent* event, gpointer user) {
    (void)widget, (void)event, (void)user;
    puts("ready");
    fflush(stdout);
    return FALSE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 2) return 2;
    offered = argv[1];
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag-source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 120);
    gtk_window_move(GTK_WINDOW(window), 40, 40);
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(area), gtk_label_new(offered));
    static GtkTargetEntry link = {(gchar*)"text/uri-list", 0, 0};
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, &link, 1, GDK_ACTION_COPY | GDK_ACTION_LINK | GDK_ACTION_MOVE);
    g_signal_connect(area, "drag-data-get", G_CALLBACK(on_get), NULL);
    g_signal_connect(area, "drag-end", G_CALLBACK(on_end), NULL);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_container_add(GTK_CONTAINER(window), area);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
