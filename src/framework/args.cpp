#include "framework/args.h"

#include <limits>

#include <fmt/format.h>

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

// The value under key, or the argument error for a missing key or a raw body.
Result<const Json*> lookup(const Invocation& call, std::string_view key, bool missing_is_null)
{
    static const Json null_value;
    if (call.has_raw_body())
        return fail(invalid_args_text(
            call.command, key,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.command,
                        key)));
    const auto& args = std::get<Json>(call.body);
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end())
            return &*it;
    }
    if (missing_is_null)
        return &null_value;
    return fail(invalid_args_text(call.command, key,
                                  fmt::format("command {} missing required key {}", call.command, key)));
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

}  // namespace zelmar::framework
