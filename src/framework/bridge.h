#pragma once

// The page side of command calls, and what crosses between it and the core.
//
// The framework's own script (framework_init_script) runs first in the top
// frame of every document. It defines window.__ZELMAR__.invoke(cmd, args,
// options), which returns a promise:
//   - args is the argument object; bytes (an ArrayBuffer or a typed array)
//     are sent as the raw body instead, with options.headers beside them;
//   - the promise resolves with the command's JSON answer, or rejects with
//     the error's plain text (never an Error object).
// It posts one JSON text per call to the script-message handler
// ipc_handler_name: {"secret", "id", "cmd", "args"} or {"secret", "id",
// "cmd", "raw" (base64), "headers"}. The secret is random per web view and
// only the script holds it (in a closure): a sub-frame can reach the handler
// too, and the engine does not say which frame posted, so a message without
// the view's secret is refused before anything else. The reply is an
// envelope text: {"ok":true,"value":...} or {"ok":false,"error":"..."}.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/invoke.h"

namespace zelmar::framework {

// window.webkit.messageHandlers.zelmar
inline constexpr std::string_view ipc_handler_name = "zelmar";

// 32 random bytes, as 64 hexadecimal digits.
std::string make_view_secret();

// The framework's script for a view with this secret.
std::string framework_init_script(std::string_view secret);

// The whole top-frame script of a view: the framework's, then the app's.
std::string view_init_script(std::string_view secret, std::string_view app_script);

struct BridgeMessage {
    std::string secret;
    std::uint64_t id = 0;
    std::string command;
    InvokeBody body;
};

// Reads a posted text. Its secret is compared with the view's before
// anything else of it is looked at; without the right one the answer is
// refused_message_text. Refused then: no command name, a raw body that is
// not base64, a header value that is not text or that holds CR, LF or NUL.
Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view view_secret);

// Compares in time that depends only on the lengths.
bool secret_matches(std::string_view expected, std::string_view given);

std::string reply_ok(std::string_view json_text);
std::string reply_error(std::string_view text);

// The refusal of a message without the view's secret.
inline constexpr std::string_view refused_message_text = "IPC message refused";

}  // namespace zelmar::framework
