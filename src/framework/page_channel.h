#pragma once

// The page side of command calls, and what crosses between it and the core.
//
// A view's top-frame script (view_init_script) holds, in a closure of its
// own, the function invoke(cmd, args, options), which returns a promise:
//   - args is the argument object; bytes (an ArrayBuffer or a typed array)
//     are sent as the raw body instead, with options.headers beside them;
//   - the promise resolves with the command's JSON answer, or rejects with
//     the error's plain text (never an Error object).
// No global holds invoke: the app's script, run inside that closure, decides
// which documents get an object that calls it. So a document that the app
// does not trust (another origin, an about:blank that inherits a frame's
// origin) has nothing to call, in whatever view it is.
//
// Each call posts one text to the script-message handler ipc_handler_name:
// the view's secret (64 hexadecimal digits), then a JSON object
// {"cmd", "args"} or {"cmd", "headers", "raw" (base64)}. The
// secret is random per view and only the script holds it: a sub-frame can
// reach the handler too, and the engine does not say which frame posted, so a
// text that does not begin with the view's secret is refused on a comparison
// of its head, before the rest of it is converted to UTF-8 or parsed. The script writes the text itself, so no
// page code (a toJSON of the page's) ever holds the secret. A call that
// succeeded is answered with the command's JSON answer as text, which the
// script parses; a failed one with the engine's error reply, whose message
// is the error's text, and the script rejects with that text. So the script
// only parses an answer or takes an error's text, with no reply of ours to
// unpack.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/invoke.h"
#include "framework/posted_text.h"

namespace zelmar::framework {

// window.webkit.messageHandlers.zelmar
inline constexpr std::string_view ipc_handler_name = "zelmar";

// 32 random bytes, as 64 hexadecimal digits.
std::string make_view_secret();

// The whole top-frame script of a view: the framework's, with the app's
// inside it, where `invoke` is in scope.
std::string view_init_script(std::string_view secret, std::string_view app_script);

// The longest text a page may post at all, whatever the command: room for
// the largest call, a document of 256 MiB to save, which crosses as some
// 342 MiB of base64. A command handler names each command's own limit
// (MessageLimit), which is far lower for most.
inline constexpr std::size_t max_message_bytes = 384 * 1024 * 1024;
// The deepest nesting of arrays and objects a message may hold.
inline constexpr std::size_t max_message_depth = 512;

// "the IPC message is too large: {} bytes, at most {}"
std::string too_large_text(std::size_t size, std::size_t limit);

struct BridgeMessage {
    std::string command;
    InvokeBody body;
};

// The head of a posted text that is read before the rest: room for the
// secret and for the envelope's start as the page script writes it,
// {"cmd":"name", with any command's name.
inline constexpr std::size_t message_head_length = 256;

// "the IPC message is too large: {} characters, at most {} bytes"
std::string too_long_text(std::size_t length, std::size_t limit);

// Reads a text as the engine holds it, on the main thread, converting as
// little of it as it can: the leading secret is compared on the text's head
// (without the right one the answer is refused_message_text), then a text
// whose length alone shows it longer than max_message_bytes, or than the
// limit of the command that its envelope names first, is refused
// (too_long_text); only then is the whole converted and read by
// read_bridge_message. Every text that the page script posts names its
// command first; another form is judged whole.
Result<BridgeMessage> read_posted_message(PostedText& text, std::string_view view_secret,
                                          MessageLimit limit = nullptr);

// Reads a posted text, on the main thread: its leading secret is compared
// with the view's before anything else of it is looked at (without the right
// one the answer is refused_message_text); a text longer than
// max_message_bytes is refused unparsed, and one longer than its command's
// limit (max_message_bytes without a limit) as soon as the command is known,
// before its body is looked at. Then only the envelope is read: the argument
// object is left as text (ArgsText) and a raw body as base64 (RawText), for
// the command to read where it uses them. The page script writes the body
// last, so that finding it costs nothing however large it is. Refused: no
// JSON object, no command name, a raw body that is not text, a header value
// that is not text or that holds CR, LF or NUL.
Result<BridgeMessage> read_bridge_message(SharedText text, std::string_view view_secret,
                                          MessageLimit limit = nullptr);

// The argument text as a tree: nested deeper than its limit ("the IPC
// message is nested deeper than 512 levels") or not JSON ("the IPC message is
// not a JSON object"), it is refused.
Result<Json> parse_args_text(const ArgsText& args);

// Where the value that starts at `at` ends, arrays and objects nested at
// most `depth_limit` levels deep; strings are skipped whole, nothing else is
// checked (the value's reader checks it). Fails with the nesting text above,
// or "the IPC message is not a JSON object".
Result<std::size_t> end_of_value(std::string_view text, std::size_t at, std::size_t depth_limit);

// The raw body's bytes: "the raw body is not base64: {}" when they are not.
Result<RawBody> decode_raw_text(const RawText& raw);

// The text that the page script posts for this call, members in its order
// (for backends and tests that play the page).
std::string bridge_message_text(std::string_view secret, std::string_view command, const InvokeBody& body);

// Compares in time that depends only on the lengths.
bool secret_matches(std::string_view expected, std::string_view given);

Reply reply_ok(std::string json_text);
Reply reply_error(std::string_view text);

// The refusal of a message without the view's secret.
inline constexpr std::string_view refused_message_text = "IPC message refused";

}  // namespace zelmar::framework
