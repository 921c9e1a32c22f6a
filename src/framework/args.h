#pragma once

// Reading a command's arguments by key, with the texts a page gets when they
// are wrong:
//   "invalid args `{key}` for command `{command}`: {reason}"
// where the reason is "command {command} missing required key {key}",
// "command {command} expected a value for key {key} but the IPC call used a
// bytes payload", or the JSON reader's description of a wrong type or range
// ("invalid type: string \"3\", expected u32").

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"
#include "framework/invoke.h"

namespace zelmar::framework {

// Parses the call's argument text into a tree, and decodes a raw body still
// in base64, once: nested deeper than the message limit allows, or no JSON,
// it fails with the bridge's texts for such a message. A call whose body is
// a tree or bytes already is left alone.
Status parse_args(Invocation& call);
// Only the raw body's base64, decoded where the command runs (off the main
// thread for a task): "the raw body is not base64: {}" when it is not. Any
// other body is left alone.
Status decode_raw_body(Invocation& call);

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// Reads the value under `key` with `read`, standing at its first byte: in the
// argument text where it lies (every other member is checked and passed
// over, and what follows the value too once it is read), or in the tree. A
// value of the wrong type is refused there, unread beyond that byte. False
// when the object has no such key. read's error is wrapped in the argument
// error; a text that is no JSON object fails with the bridge's text for it.
Result<bool> read_member(const Invocation& call, std::string_view key,
                         const std::function<Status(json::Reader&)>& read);
std::string missing_key_text(const Invocation& call, std::string_view key);
}  // namespace detail

// The value under the key, read by its type's reader (base/json_record.h)
// from the text as the page wrote it (or from the tree); a missing key is
// refused, but for a std::optional, which is then none (as null is).
template <class T>
Result<T> read_arg(const Invocation& call, std::string_view key)
{
    T value{};
    const bool found = TRY(detail::read_member(call, key, [&](json::Reader& reader) {
        using json::read_value;
        return read_value(reader, value);
    }));
    if (!found && !detail::is_optional<T>)
        return fail(detail::missing_key_text(call, key));
    return value;
}

Result<std::string> arg_text(const Invocation& call, std::string_view key);
Result<std::uint32_t> arg_u32(const Invocation& call, std::string_view key);
Result<bool> arg_bool(const Invocation& call, std::string_view key);
// Null or a missing key give none.
Result<std::optional<std::string>> arg_text_or_null(const Invocation& call, std::string_view key);
// Any JSON value, null included, from a call whose arguments are a tree
// (parse_args first); a missing key is refused. The value is moved out of
// the call, never copied (a page's value may be large and deep): the call
// holds null under the key afterwards.
Result<Json> take_arg_json(Invocation& call, std::string_view key);
// Any JSON value as the page wrote it, taken out of the call unparsed and
// uncopied (the text of a tree is written compactly): the value's own reader
// checks it; only the nesting limit is checked here. A missing key is
// refused.
Result<JsonSlice> take_arg_text(Invocation& call, std::string_view key);

// The wrapper text, for readers of other types.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

}  // namespace zelmar::framework
