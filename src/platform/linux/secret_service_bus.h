#pragma once

// The Secret Service's names on the session bus, as the freedesktop
// interface defines them.

namespace zelmar::platform::secret_service {

inline constexpr const char* bus_name = "org.freedesktop.secrets";
inline constexpr const char* service_path = "/org/freedesktop/secrets";
inline constexpr const char* service_interface = "org.freedesktop.Secret.Service";
inline constexpr const char* collection_interface = "org.freedesktop.Secret.Collection";
inline constexpr const char* item_interface = "org.freedesktop.Secret.Item";
inline constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";

}  // namespace zelmar::platform::secret_service
