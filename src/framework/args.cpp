#include "framework/args.h"

#include <limits>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/json_writer.h"
#include "framework/page_channel.h"

namespace zelmar::framework {

namespace {

std::string bytes_payload_text(const Invocation& call, std::string_view key)
{
    return invalid_args_text(
        call.command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.command, key));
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

// The value under key in a tree, or the argument error for a missing key or
// a raw body.
Result<const Json*> lookup(const Invocation& call, std::string_view key)
{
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
    return fail(detail::missing_key_text(call, key));
}

constexpr std::string_view not_an_object_text = "the IPC message is not a JSON object";

// The walk of read_member through the argument text.
Result<bool> read_member_text(const Invocation& call, const ArgsText& args, std::string_view key,
                              const std::function<Status(json::Reader&)>& read)
{
    const auto malformed = [] { return fail(std::string(not_an_object_text)); };
    json::Reader reader(args.json.text(), args.depth_limit);
    const auto kind = reader.peek();
    if (!kind)
        return malformed();
    if (*kind != json::Kind::Object) {
        // No object, so no key; still, it must be JSON.
        if (!reader.skip_value() || !reader.finish())
            return malformed();
        return false;
    }
    if (!reader.begin_object("a map"))
        return malformed();
    bool found = false;
    for (;;) {
        const auto name = reader.next_key();
        if (!name)
            return malformed();
        if (!*name)
            break;
        // A key given twice is read each time, and the last one counts, as
        // in a tree.
        if (**name == key) {
            if (auto value = read(reader); !value)
                return fail(invalid_args_text(call.command, key, value.error().text));
            found = true;
        } else if (!reader.skip_value()) {
            return malformed();
        }
    }
    if (!reader.finish())
        return malformed();
    return found;
}

}  // namespace

namespace detail {

std::string missing_key_text(const Invocation& call, std::string_view key)
{
    return invalid_args_text(call.command, key, fmt::format("command {} missing required key {}", call.command, key));
}

Result<bool> read_member(const Invocation& call, std::string_view key, const std::function<Status(json::Reader&)>& read)
{
    if (call.has_raw_body())
        return fail(bytes_payload_text(call, key));
    if (const auto* args = std::get_if<ArgsText>(&call.body))
        return read_member_text(call, *args, key, read);
    const auto& tree = std::get<Json>(call.body);
    if (!tree.is_object())
        return false;
    const auto value = tree.find(key);
    if (value == tree.end())
        return false;
    // A tree is a program's own (a plain handler's, a test's): its value is
    // written out and read like a page's text, with the same texts.
    const std::string text = json::write(*value);
    json::Reader reader(text, max_message_depth);
    if (auto read_value = read(reader); !read_value)
        return fail(invalid_args_text(call.command, key, read_value.error().text));
    return true;
}

}  // namespace detail

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Result<std::string> arg_text(const Invocation& call, std::string_view key)
{
    return read_arg<std::string>(call, key);
}

Result<std::uint32_t> arg_u32(const Invocation& call, std::string_view key)
{
    return read_arg<std::uint32_t>(call, key);
}

Result<bool> arg_bool(const Invocation& call, std::string_view key)
{
    return read_arg<bool>(call, key);
}

Result<std::optional<std::string>> arg_text_or_null(const Invocation& call, std::string_view key)
{
    return read_arg<std::optional<std::string>>(call, key);
}

Result<Json> take_arg_json(Invocation& call, std::string_view key)
{
    const Json* value = TRY(lookup(call, key));
    // A value in the body of this call, which is not const.
    return std::move(*const_cast<Json*>(value));
}

Status parse_args(Invocation& call)
{
    if (const auto* args = std::get_if<ArgsText>(&call.body))
        call.body = TRY(parse_args_text(*args));
    return decode_raw_body(call);
}

Status decode_raw_body(Invocation& call)
{
    if (const auto* raw = std::get_if<RawText>(&call.body))
        call.body = TRY(decode_raw_text(*raw));
    return ok();
}

Result<JsonSlice> take_arg_text(Invocation& call, std::string_view key)
{
    if (call.has_raw_body())
        return fail(bytes_payload_text(call, key));
    auto* args = std::get_if<ArgsText>(&call.body);
    if (!args) {
        const Json* value = TRY(lookup(call, key));
        JsonSlice slice{.owner = json::write(*value)};
        slice.length = slice.owner.size();
        return slice;
    }
    const auto found = TRY(find_member(*args, key));
    if (!found)
        return fail(detail::missing_key_text(call, key));
    JsonSlice slice{.owner = std::move(args->json.owner),
                    .offset = args->json.offset + found->first,
                    .length = found->second - found->first};
    // Taken: what is left of the call has no arguments.
    call.body = Json::object();
    return slice;
}

}  // namespace zelmar::framework
