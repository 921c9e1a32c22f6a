#include "framework/args.h"

#include <limits>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/json_writer.h"
#include "framework/bridge.h"

namespace zelmar::framework {

namespace {

std::string unexpected(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::string:
        return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::null:
        return "null";
    case Json::value_t::object:
        return "map";
    case Json::value_t::array:
        return "sequence";
    default:
        return "value";
    }
}

std::string bytes_payload_text(const Invocation& call, std::string_view key)
{
    return invalid_args_text(
        call.command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.command, key));
}

std::string missing_key_text(const Invocation& call, std::string_view key)
{
    return invalid_args_text(call.command, key, fmt::format("command {} missing required key {}", call.command, key));
}

// Where the value under `key` lies in the argument object's text, found
// without reading the values (each one's end is found, under the nesting
// limit); none when the object has no such key. The last one counts when a
// key is given twice, as in the tree.
Result<std::optional<std::pair<std::size_t, std::size_t>>> find_member(const ArgsText& args, std::string_view key)
{
    const std::string_view text = args.json.text();
    const Error malformed{"the IPC message is not a JSON object"};
    std::optional<std::pair<std::size_t, std::size_t>> found;
    std::size_t i = 0;
    auto blanks = [&] {
        while (i < text.size() && json::is_white_space(text[i]))
            ++i;
    };
    blanks();
    if (i == text.size() || text[i] != '{')
        return found;
    ++i;
    blanks();
    if (i < text.size() && text[i] == '}') {
        ++i;
    } else {
        for (;;) {
            if (i == text.size() || text[i] != '"')
                return std::unexpected(malformed);
            const std::size_t name_end = TRY(end_of_value(text, i, 0));
            std::string_view name = text.substr(i + 1, name_end - i - 2);
            std::string unescaped;
            if (name.find('\\') != std::string_view::npos) {
                auto read = json::parse<std::string>(text.substr(i, name_end - i));
                if (!read)
                    return std::unexpected(malformed);
                unescaped = std::move(*read);
                name = unescaped;
            }
            i = name_end;
            blanks();
            if (i == text.size() || text[i] != ':')
                return std::unexpected(malformed);
            ++i;
            blanks();
            const std::size_t value_end = TRY(end_of_value(text, i, args.depth_limit - 1));
            if (name == key)
                found = std::pair{i, value_end};
            i = value_end;
            blanks();
            if (i < text.size() && text[i] == ',') {
                ++i;
                blanks();
                continue;
            }
            if (i < text.size() && text[i] == '}') {
                ++i;
                break;
            }
            return std::unexpected(malformed);
        }
    }
    blanks();
    if (i != text.size())
        return std::unexpected(malformed);
    return found;
}

// The value under key, or the argument error for a missing key or a raw body.
Result<const Json*> lookup(const Invocation& call, std::string_view key, bool missing_is_null)
{
    static const Json null_value;
    if (call.has_raw_body())
        return fail(bytes_payload_text(call, key));
    if (std::holds_alternative<ArgsText>(call.body))
        return fail(fmt::format("the arguments of command {} were read before they were parsed", call.command));
    const auto& args = std::get<Json>(call.body);
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end())
            return &*it;
    }
    if (missing_is_null)
        return &null_value;
    return fail(missing_key_text(call, key));
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string invalid_type_text(const Json& value, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

std::string invalid_value_text(const Json& value, std::string_view expected)
{
    return fmt::format("invalid value: {}, expected {}", unexpected(value), expected);
}

Result<std::string> arg_text(const Invocation& call, std::string_view key)
{
    const Json* value = TRY(lookup(call, key, false));
    if (!value->is_string())
        return fail(invalid_args_text(call.command, key, invalid_type_text(*value, "a string")));
    return value->get<std::string>();
}

Result<std::uint32_t> arg_u32(const Invocation& call, std::string_view key)
{
    const Json* value = TRY(lookup(call, key, false));
    // is_number_integer() holds for unsigned values too.
    if (value->is_number_integer()) {
        bool in_range = value->is_number_unsigned()
                            ? value->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                            : value->get<std::int64_t>() >= 0 &&
                                  value->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
        if (!in_range)
            return fail(invalid_args_text(call.command, key, invalid_value_text(*value, "u32")));
        return static_cast<std::uint32_t>(value->is_number_unsigned() ? value->get<std::uint64_t>()
                                                                       : value->get<std::int64_t>());
    }
    return fail(invalid_args_text(call.command, key, invalid_type_text(*value, "u32")));
}

Result<bool> arg_bool(const Invocation& call, std::string_view key)
{
    const Json* value = TRY(lookup(call, key, false));
    if (!value->is_boolean())
        return fail(invalid_args_text(call.command, key, invalid_type_text(*value, "a boolean")));
    return value->get<bool>();
}

Result<std::optional<std::string>> arg_text_or_null(const Invocation& call, std::string_view key)
{
    const Json* value = TRY(lookup(call, key, true));
    if (value->is_null())
        return std::optional<std::string>();
    if (!value->is_string())
        return fail(invalid_args_text(call.command, key, invalid_type_text(*value, "a string")));
    return std::optional<std::string>(value->get<std::string>());
}

Result<const Json*> arg_value(const Invocation& call, std::string_view key)
{
    return lookup(call, key, false);
}

Result<Json> take_arg_json(Invocation& call, std::string_view key)
{
    const Json* value = TRY(lookup(call, key, false));
    // A value in the body of this call, which is not const.
    return std::move(*const_cast<Json*>(value));
}

Status parse_args(Invocation& call)
{
    if (const auto* args = std::get_if<ArgsText>(&call.body))
        call.body = TRY(parse_args_text(*args));
    return ok();
}

Result<JsonSlice> take_arg_text(Invocation& call, std::string_view key)
{
    if (call.has_raw_body())
        return fail(bytes_payload_text(call, key));
    auto* args = std::get_if<ArgsText>(&call.body);
    if (!args) {
        const Json* value = TRY(lookup(call, key, false));
        JsonSlice slice{.owner = json::write(*value)};
        slice.length = slice.owner.size();
        return slice;
    }
    const auto found = TRY(find_member(*args, key));
    if (!found)
        return fail(missing_key_text(call, key));
    JsonSlice slice{.owner = std::move(args->json.owner),
                    .offset = args->json.offset + found->first,
                    .length = found->second - found->first};
    // Taken: what is left of the call has no arguments.
    call.body = Json::object();
    return slice;
}

}  // namespace zelmar::framework
