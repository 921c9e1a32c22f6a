// The yardstick of the start-up benchmark: the least a WebKitGTK program does
// to show the start page: one window, one web view, the page loaded from a
// string, and the one object the page needs (zelmarStart with the site's
// address) given by a user script.
//   startup_minimal_webkit SITE_URL

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    gtk_init(&argc, &argv);
    std::ifstream file(START_PAGE);
    std::string page((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

    std::string site = argv[1];
    std::string script = "window.zelmarStart = Object.freeze({ site: \"" + site +
                         "\", readOfflineCache: function () { return Promise.resolve(null); } });";
    auto* content = webkit_user_content_manager_new();
    auto* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    auto* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "zelmar://app.zelmar.invalid/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
