/*
 * Writes a NotificationsStatus as compact JSON text, appending each member in turn and null for an
 * absent id or language.
 */
#include "notifications/notifications_status.h"

#include "base/json_writer.h"

namespace zelmar::notifications {

namespace {

void append_text_or_null(std::string& out, const std::optional<std::string>& text)
{
    if (text)
        json::append_quoted(out, *text);
    else
        out += "null";
}

}  // namespace

std::string serialize_notifications_status(const NotificationsStatus& status)
{
    // The opening brace comes with registered and the closing one with showNames, so any new
    // member must go between them.
    std::string out = status.registered ? "{\"registered\":true" : "{\"registered\":false";
    out += ",\"practitionerId\":";
    append_text_or_null(out, status.practitioner_id);
    out += ",\"language\":";
    append_text_or_null(out, status.language);
    out += status.show_names ? ",\"showNames\":true}" : ",\"showNames\":false}";
    return out;
}

}  // namespace zelmar::notifications
