#include "platform/glib_log_bridge.h"

#include <mutex>
#include <optional>
#include <string_view>

#include <glib.h>

#include "base/log.h"

namespace zelmar::platform {
namespace {

std::optional<log::Level> facade_level(GLogLevelFlags flags)
{
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        return log::Level::Error;
    if (flags & G_LOG_LEVEL_WARNING)
        return log::Level::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        return log::Level::Info;
    return std::nullopt;
}

std::string_view field_text(const GLogField& field)
{
    if (field.value == nullptr)
        return {};
    const char* text = static_cast<const char*>(field.value);
    return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_to_facade(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer)
{
    auto level = facade_level(flags);
    // Dropped records are reported as handled, so GLib does not print them
    // itself (G_MESSAGES_DEBUG would otherwise let debug records through).
    if (!level || !log::would_log(*level))
        return G_LOG_WRITER_HANDLED;
    std::string_view domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        std::string_view key = fields[i].key;
        if (key == "MESSAGE")
            message = field_text(fields[i]);
        else if (key == "GLIB_DOMAIN" && fields[i].value != nullptr)
            domain = field_text(fields[i]);
    }
    log::write(*level, domain, message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_log_bridge()
{
    // GLib allows the writer to be set once per process; a second call would abort.
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(write_to_facade, nullptr, nullptr); });
}

}  // namespace zelmar::platform
