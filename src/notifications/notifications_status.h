#pragma once

// What the pages learn of the notifications: the answer of the notification
// commands and the detail of the page event "zelmar-desktop:notifications".

#include <optional>
#include <string>

namespace zelmar::notifications {

struct NotificationsStatus {
    bool registered = false;
    // The registration's; none when nothing is registered.
    std::optional<std::string> practitioner_id;
    std::optional<std::string> language;
    // False when the practitioner asked for toasts without the patient's
    // name; true when nothing is registered.
    bool show_names = true;

    bool operator==(const NotificationsStatus&) const = default;
};

// {"registered":…,"practitionerId":…,"language":…,"showNames":…}: compact,
// in that order, null for a member that is none.
std::string serialize_notifications_status(const NotificationsStatus& status);

}  // namespace zelmar::notifications
