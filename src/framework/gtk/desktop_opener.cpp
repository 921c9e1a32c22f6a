// The opener: addresses go to the desktop's handler for their scheme, files
// are shown in the file manager. Nothing here goes through a shell.

#include <gio/gio.h>

#include <fmt/format.h>

#include "base/log.h"
#include "framework/gtk/desktop_services.h"

namespace zelmar::framework::gtk {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::framework";
constexpr int show_items_timeout_ms = 5000;

Status launch_default(const std::string& uri)
{
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return ok();
    std::string text = error ? error->message : fmt::format("cannot open {}", uri);
    if (error)
        g_error_free(error);
    return fail(text);
}

Result<std::string> file_uri(const std::filesystem::path& path)
{
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        std::string text = error ? error->message : fmt::format("no address for {}", path.string());
        if (error)
            g_error_free(error);
        return fail(text);
    }
    std::string out = uri;
    g_free(uri);
    return out;
}

// org.freedesktop.FileManager1.ShowItems, the file managers' common way to
// show a file selected in its folder.
Status show_items(const std::string& uri)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string text = error ? error->message : "no session bus";
        if (error)
            g_error_free(error);
        return fail(text);
    }
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowItems",
                                                  g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  show_items_timeout_ms, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        std::string text = error ? error->message : "ShowItems failed";
        if (error)
            g_error_free(error);
        return fail(text);
    }
    g_variant_unref(reply);
    return ok();
}

class DesktopOpener final : public Opener {
public:
    Status open_url(std::string_view url) override
    {
        if (url.empty())
            return fail("no address to open");
        return launch_default(std::string(url));
    }

    Status reveal(const std::filesystem::path& file) override
    {
        std::error_code ignored;
        auto path = std::filesystem::absolute(file, ignored);
        if (path.empty())
            return fail(fmt::format("not a file: {}", file.string()));
        auto uri = TRY(file_uri(path));
        auto shown = show_items(uri);
        if (shown)
            return ok();
        // Without a file manager on the bus, its folder opens instead.
        log::info(log_target, "file manager not reached ({}): opening the folder", shown.error().text);
        return launch_default(TRY(file_uri(path.parent_path())));
    }
};

}  // namespace

std::shared_ptr<Opener> make_desktop_opener()
{
    return std::make_shared<DesktopOpener>();
}

}  // namespace zelmar::framework::gtk
