#pragma once

// Reading a command's arguments by key, with the texts a page gets when they
// are wrong:
//   "invalid args `{key}` for command `{command}`: {reason}"
// where the reason is "command {command} missing required key {key}",
// "command {command} expected a value for key {key} but the IPC call used a
// bytes payload", or the JSON reader's description of a wrong type or range
// ("invalid type: string \"3\", expected u32").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/invoke.h"

namespace zelmar::framework {

Result<std::string> arg_text(const Invocation& call, std::string_view key);
Result<std::uint32_t> arg_u32(const Invocation& call, std::string_view key);
Result<bool> arg_bool(const Invocation& call, std::string_view key);
// Null or a missing key give none.
Result<std::optional<std::string>> arg_text_or_null(const Invocation& call, std::string_view key);
// Any JSON value, null included; a missing key is refused. The value is
// moved out of the call, never copied (a page's value may be large and deep):
// the call holds null under the key afterwards.
Result<Json> take_arg_json(Invocation& call, std::string_view key);
// The value under the key where it lies in the call, for readers of other
// types built on it; a missing key is refused. Valid while the call lives.
Result<const Json*> arg_value(const Invocation& call, std::string_view key);

// The wrapper text, for readers of other types built on arg_value.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
// "invalid type: {unexpected}, expected {expected}" with serde-like words for
// the value met: "string \"3\"", "integer `-1`", "floating point `1.5`",
// "boolean `true`", "null", "map", "sequence".
std::string invalid_type_text(const Json& value, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
std::string invalid_value_text(const Json& value, std::string_view expected);

}  // namespace zelmar::framework
