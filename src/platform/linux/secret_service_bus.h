#pragma once

// The Secret Service's names on the session bus, as the freedesktop
// interface defines them, and the words the credential store's parts share.

#include <chrono>
#include <string_view>

namespace zelmar::platform::secret_service {

inline constexpr const char* bus_name = "org.freedesktop.secrets";
inline constexpr const char* service_path = "/org/freedesktop/secrets";
inline constexpr const char* service_interface = "org.freedesktop.Secret.Service";
inline constexpr const char* collection_interface = "org.freedesktop.Secret.Collection";
inline constexpr const char* item_interface = "org.freedesktop.Secret.Item";
inline constexpr const char* prompt_interface = "org.freedesktop.Secret.Prompt";
inline constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";
// The path that stands for "no object": an alias that names nothing, a call
// that needs no prompt.
inline constexpr std::string_view no_object = "/";

// How long one step on the bus (a search, a secret, a property) may take.
// Waiting for the user's answer to a prompt is no step: it has no limit.
inline constexpr std::chrono::seconds call_limit{120};
inline constexpr int call_limit_ms = static_cast<int>(std::chrono::milliseconds(call_limit).count());

// The answer of a call that the service's leaving the bus ended.
inline constexpr std::string_view left_text = "the Secret Service left the bus";

}  // namespace zelmar::platform::secret_service
