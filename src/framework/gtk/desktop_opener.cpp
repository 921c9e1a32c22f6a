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

// The error's text, freed; `otherwise` when there is none.
std::string error_text(GError* error, std::string_view otherwise)
{
    std::string text = error ? error->message : std::string(otherwise);
    g_clear_error(&error);
    return text;
}

Status launch_default(const std::string& uri)
{
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return ok();
    return fail(error_text(error, fmt::format("cannot open {}", uri)));
}

Result<std::string> file_uri(const std::filesystem::path& path)
{
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri)
        return fail(error_text(error, fmt::format("no address for {}", path.string())));
    std::string out = uri;
    g_free(uri);
    return out;
}

// One reveal, from its start on the main context to its answer there: the
// file manager first, the folder opened when the file manager is not reached.
struct RevealJob {
    std::string file_uri;
    std::string folder_uri;
    std::function<void(Status)> done;

    void finish(Status outcome)
    {
        done(std::move(outcome));
        delete this;
    }

    void open_folder(std::string why)
    {
        // Without a file manager on the bus, its folder opens instead.
        log::info(log_target, "file manager not reached ({}): opening the folder", why);
        g_app_info_launch_default_for_uri_async(
            folder_uri.c_str(), nullptr, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto* job = static_cast<RevealJob*>(data);
                GError* error = nullptr;
                if (g_app_info_launch_default_for_uri_finish(result, &error))
                    job->finish(ok());
                else
                    job->finish(fail(error_text(error, fmt::format("cannot open {}", job->folder_uri))));
            },
            this);
    }

    // org.freedesktop.FileManager1.ShowItems, the file managers' common way
    // to show a file selected in its folder. Asynchronous: a file manager
    // that takes its time, or never answers, holds nobody up.
    void show_items(GDBusConnection* bus)
    {
        const gchar* uris[] = {file_uri.c_str(), nullptr};
        g_dbus_connection_call(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, show_items_timeout_ms,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* job = static_cast<RevealJob*>(data);
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply) {
                    g_variant_unref(reply);
                    job->finish(ok());
                    return;
                }
                job->open_folder(error_text(error, "ShowItems failed"));
            },
            this);
    }

    // On the main context.
    void start()
    {
        g_bus_get(
            G_BUS_TYPE_SESSION, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto* job = static_cast<RevealJob*>(data);
                GError* error = nullptr;
                GDBusConnection* bus = g_bus_get_finish(result, &error);
                if (!bus) {
                    job->open_folder(error_text(error, "no session bus"));
                    return;
                }
                job->show_items(bus);
                g_object_unref(bus);
            },
            this);
    }
};

class DesktopOpener final : public Opener {
public:
    Status open_url(std::string_view url) override
    {
        if (url.empty())
            return fail("no address to open");
        return launch_default(std::string(url));
    }

    void reveal(const std::filesystem::path& file, std::function<void(Status)> done) override
    {
        std::error_code ignored;
        auto path = std::filesystem::absolute(file, ignored);
        if (path.empty()) {
            done(fail(fmt::format("not a file: {}", file.string())));
            return;
        }
        auto uri = file_uri(path);
        auto folder = uri ? file_uri(path.parent_path()) : uri;
        if (!folder) {
            done(std::unexpected(folder.error()));
            return;
        }
        auto* job = new RevealJob{std::move(*uri), std::move(*folder), std::move(done)};
        // The calls and their answers run on the main context, whichever
        // thread asked.
        g_main_context_invoke(
            nullptr,
            [](gpointer data) -> gboolean {
                static_cast<RevealJob*>(data)->start();
                return G_SOURCE_REMOVE;
            },
            job);
    }
};

}  // namespace

std::shared_ptr<Opener> make_desktop_opener()
{
    return std::make_shared<DesktopOpener>();
}

}  // namespace zelmar::framework::gtk
