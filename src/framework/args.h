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

// Parses the call's argument text into the tree that the readers below read,
// once: nested deeper than the message limit allows, or no JSON, it fails
// with the bridge's texts for such a message. A call whose arguments are a
// tree or raw bytes already is left alone.
Status parse_args(Invocation& call);

// The readers below read a tree: parse_args first for a call whose argument
// text is still unparsed (otherwise they fail, naming the command).
Result<std::string> arg_text(const Invocation& call, std::string_view key);
Result<std::uint32_t> arg_u32(const Invocation& call, std::string_view key);
Result<bool> arg_bool(const Invocation& call, std::string_view key);
// Null or a missing key give none.
Result<std::optional<std::string>> arg_text_or_null(const Invocation& call, std::string_view key);
// Any JSON value, null included; a missing key is refused. The value is
// moved out of the call, never copied (a page's value may be large and deep):
// the call holds null under the key afterwards.
Result<Json> take_arg_json(Invocation& call, std::string_view key);
// Any JSON value as the page wrote it, taken out of the call unparsed and
// uncopied (the text of a tree is written compactly): the value's own reader
// checks it; only the nesting limit is checked here. A missing key is
// refused.
Result<JsonSlice> take_arg_text(Invocation& call, std::string_view key);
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
