#include "framework/page_channel.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json_record.h"
#include "base/json_scan.h"
#include "base/json_writer.h"
#include "base/system_random.h"
#include "base/text.h"

namespace zelmar::framework {

namespace {

// The page side. %SECRET% and %HANDLER% are filled in as JSON strings and
// %APP% with the app's script, which runs in this closure with invoke in
// scope. Every global the script relies on is taken at document start, before
// any page script can replace it, and the message text is written here piece
// by piece: no object that holds the secret ever reaches page code.
constexpr std::string_view script_template = R"JS((function () {
  'use strict';
  var secret = %SECRET%;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers[%HANDLER%];
  var post = handler && typeof handler.postMessage === 'function' ? handler.postMessage.bind(handler) : null;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var fromCharCode = String.fromCharCode;
  var toBase64 = window.btoa.bind(window);
  var isView = ArrayBuffer.isView;
  var ArrayBufferType = ArrayBuffer;
  var Uint8ArrayType = Uint8Array;
  var PromiseType = Promise;
  var apply = Reflect.apply;
  var subarray = Uint8Array.prototype.subarray;
  var hasOwnProperty = Object.prototype.hasOwnProperty;
  var create = Object.create;
  var StringType = String;
  var reject = function (text) { return PromiseType.reject(text); };

  function textOf(e) {
    return StringType(e && e.message !== undefined ? e.message : e);
  }

  function bytesOf(value) {
    if (value instanceof ArrayBufferType) return new Uint8ArrayType(value);
    if (isView(value)) return new Uint8ArrayType(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }

  function base64(bytes) {
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += apply(fromCharCode, null, apply(subarray, bytes, [i, i + 0x8000]));
    }
    return toBase64(text);
  }

  function headersText(headers) {
    var copy = create(null);
    if (headers) {
      for (var name in headers) {
        if (apply(hasOwnProperty, headers, [name])) copy[StringType(name)] = StringType(headers[name]);
      }
    }
    return stringify(copy);
  }

  function argsText(args) {
    // No argument object, or one that JSON cannot hold: an empty one.
    var text = args === undefined ? undefined : stringify(args);
    return text === undefined ? '{}' : text;
  }

  function invoke(cmd, args, options) {
    if (!post) return reject('the desktop bridge is not available');
    var text;
    try {
      var bytes = bytesOf(args);
      // The body last: the reader then finds it without reading it.
      var body = bytes ? ',"headers":' + headersText(options && options.headers) + ',"raw":"' + base64(bytes) + '"'
                       : ',"args":' + argsText(args);
      text = secret + '{"cmd":' + stringify(StringType(cmd)) + body + '}';
    } catch (e) {
      return reject(textOf(e));
    }
    var sent;
    try {
      sent = post(text);
    } catch (e) {
      return reject(textOf(e));
    }
    return sent.then(onAnswer, onRefusal);
  }

  // The command's JSON answer, as text.
  function onAnswer(reply) {
    try {
      return parse(reply);
    } catch (e) {
      throw 'the desktop bridge gave an unreadable answer';
    }
  }

  // The command's error, or the engine's own refusal of the message or its
  // reply: the page gets the text either way.
  function onRefusal(e) {
    throw textOf(e);
  }

%APP%
})();
)JS";

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

std::string make_view_secret()
{
    std::array<std::uint8_t, 32> bytes{};
    if (!system_random(bytes)) {
        // Without a random source no view can be trusted with commands.
        std::fprintf(stderr, "the system random source failed\n");
        std::abort();
    }
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char b : bytes)
        hex += fmt::format("{:02x}", b);
    return hex;
}

std::string view_init_script(std::string_view secret, std::string_view app_script)
{
    std::string script(script_template);
    script = replace_all(std::move(script), "%SECRET%", json::quoted(secret));
    script = replace_all(std::move(script), "%HANDLER%", json::quoted(ipc_handler_name));
    // Last and once: the app's script is not read for places of ours.
    script.replace(script.find("%APP%"), std::string_view("%APP%").size(), app_script);
    return script;
}

bool secret_matches(std::string_view expected, std::string_view given)
{
    if (expected.empty() || expected.size() != given.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(expected[i] ^ given[i]);
    return difference == 0;
}

namespace {

std::string nested_too_deep_text()
{
    return fmt::format("the IPC message is nested deeper than {} levels", max_message_depth);
}

constexpr std::string_view not_an_object_text = "the IPC message is not a JSON object";

// The raw body's headers, from the object that the reader stands at.
Status read_headers(json::Reader& reader, std::map<std::string, std::string>& headers)
{
    if (TRY(reader.peek()) == json::Kind::Null)
        return reader.read_null();
    if (TRY(reader.peek()) != json::Kind::Object)
        return fail("the IPC headers are not an object");
    TRY_STATUS(reader.begin_object("a map"));
    while (auto key = TRY(reader.next_key())) {
        std::string name(*key);
        if (TRY(reader.peek()) != json::Kind::String)
            return fail(fmt::format("the header {} is not text", name));
        std::string value = TRY(reader.read_string());
        if (!text::is_header_value_safe(value))
            return fail(fmt::format("the header {} holds a line break or NUL", name));
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        headers[std::move(name)] = std::move(value);
    }
    return ok();
}

}  // namespace

Result<std::size_t> end_of_value(std::string_view text, std::size_t at, std::size_t depth_limit)
{
    auto end = json::end_of_value(text, at, depth_limit);
    if (end)
        return *end;
    if (end.error() == json::ScanFault::TooDeep)
        return fail(nested_too_deep_text());
    return fail(std::string(not_an_object_text));
}

std::string too_large_text(std::size_t size, std::size_t limit)
{
    return fmt::format("the IPC message is too large: {} bytes, at most {}", size, limit);
}

namespace {

// Where the body that the page script writes last ends: before the closing
// brace (and, for a string, its closing quotation mark), white space left
// out; none when the text does not end so.
std::optional<std::size_t> end_of_last_member(std::string_view envelope, std::size_t start, bool string)
{
    std::size_t end = envelope.size();
    while (end > start && json::is_white_space(envelope[end - 1]))
        --end;
    if (end == start || envelope[end - 1] != '}')
        return std::nullopt;
    --end;
    while (end > start && json::is_white_space(envelope[end - 1]))
        --end;
    if (string) {
        if (end <= start + 1 || envelope[end - 1] != '"')
            return std::nullopt;
        --end;
    }
    return end;
}

}  // namespace

std::string too_long_text(std::size_t length, std::size_t limit)
{
    return fmt::format("the IPC message is too large: {} characters, at most {} bytes", length, limit);
}

namespace {

// The command's name when the envelope's head begins with it, as the page
// script writes it; none for another form, or when the head ends first.
std::optional<std::string> leading_command(std::string_view head)
{
    json::Reader reader(head, max_message_depth);
    if (!reader.begin_object("a map"))
        return std::nullopt;
    auto key = reader.next_key();
    if (!key || !*key || **key != "cmd")
        return std::nullopt;
    auto kind = reader.peek();
    if (!kind || *kind != json::Kind::String)
        return std::nullopt;
    auto name = reader.read_string();
    if (!name)
        return std::nullopt;
    return std::move(*name);
}

}  // namespace

Result<BridgeMessage> read_posted_message(PostedText& text, std::string_view view_secret, MessageLimit limit)
{
    const std::size_t length = text.length();
    // The secret is ASCII, so a text that begins with it has it as the first
    // bytes of its head.
    const std::string_view head = text.head(view_secret.size() + message_head_length);
    if (length < view_secret.size() || head.size() < view_secret.size() ||
        !secret_matches(view_secret, head.substr(0, view_secret.size())))
        return fail(std::string(refused_message_text));
    // Its UTF-8 form is at least `length` bytes, so these are refused as
    // read_bridge_message would refuse them, without the conversion.
    if (length > max_message_bytes)
        return fail(too_long_text(length, max_message_bytes));
    if (limit) {
        if (auto command = leading_command(head.substr(view_secret.size()))) {
            if (const std::size_t most = limit(*command); length > most)
                return fail(too_long_text(length, most));
        }
    }
    return read_bridge_message(text.whole(), view_secret, limit);
}

Result<BridgeMessage> read_bridge_message(SharedText text, std::string_view view_secret, MessageLimit limit)
{
    const std::string_view all = text.view();
    if (all.size() < view_secret.size() || !secret_matches(view_secret, all.substr(0, view_secret.size())))
        return fail(std::string(refused_message_text));
    BridgeMessage message;
    if (all.size() > max_message_bytes)
        return fail(too_large_text(all.size(), max_message_bytes));

    const std::string_view envelope = all.substr(view_secret.size());
    const std::size_t base = view_secret.size();
    json::Reader reader(envelope, max_message_depth);
    auto not_an_object = [](const Error&) { return Error{std::string(not_an_object_text)}; };
    if (!reader.begin_object("a map"))
        return fail(std::string(not_an_object_text));
    std::optional<std::string> command;
    std::optional<JsonSlice> raw;
    std::optional<ArgsText> args;
    bool rest_is_body = false;
    std::map<std::string, std::string> headers;
    // The command's limit, checked before its body is looked at; a body met
    // before any command name has the limit of none.
    auto within_limit = [&]() -> Status {
        const std::size_t most = limit ? limit(command ? std::string_view(*command) : std::string_view()) : max_message_bytes;
        if (all.size() > most)
            return fail(too_large_text(all.size(), most));
        return ok();
    };
    auto slice = [&](std::size_t from, std::size_t to) {
        return JsonSlice{.owner = text, .offset = base + from, .length = to - from};
    };
    for (;;) {
        auto key = reader.next_key();
        if (!key)
            return std::unexpected(not_an_object(key.error()));
        if (!*key)
            break;
        const std::string name(**key);
        auto kind = reader.peek();
        if (!kind)
            return std::unexpected(not_an_object(kind.error()));
        if (name == "cmd" && *kind == json::Kind::String) {
            auto read = reader.read_string();
            if (!read)
                return std::unexpected(not_an_object(read.error()));
            command = std::move(*read);
            TRY_STATUS(within_limit());
            continue;
        } else if (name == "raw") {
            TRY_STATUS(within_limit());
            if (*kind != json::Kind::String)
                return fail("the raw body is not base64");
            // Written last by the page script: the rest of the text but its
            // closing quotation mark and brace, not scanned here at all (a
            // quotation mark or reverse solidus inside is no base64, and is
            // refused where the bytes are decoded). Anywhere else, read.
            const std::size_t start = reader.offset();
            if (auto end = end_of_last_member(envelope, start, true); end && command) {
                raw = slice(start + 1, *end);
                rest_is_body = true;
                break;
            }
            auto read = reader.read_string();
            if (!read)
                return std::unexpected(not_an_object(read.error()));
            raw = JsonSlice{.owner = SharedText(std::move(*read))};
            raw->length = raw->owner.size();
            continue;
        } else if (name == "headers") {
            TRY_STATUS(read_headers(reader, headers));
            continue;
        } else if (name == "args") {
            TRY_STATUS(within_limit());
            // The page script writes the arguments last, after the command:
            // then they are the rest of the text but its closing brace, and
            // are not scanned here at all. Anywhere else, their end is found.
            const std::size_t start = reader.offset();
            if (auto end = end_of_last_member(envelope, start, false); end && command) {
                args = ArgsText{.json = slice(start, *end), .depth_limit = max_message_depth - 1};
                rest_is_body = true;
                break;
            }
            const std::size_t value_end = TRY(end_of_value(envelope, start, max_message_depth - 1));
            std::size_t first = start;
            while (first < value_end && json::is_white_space(envelope[first]))
                ++first;
            args = ArgsText{.json = slice(first, value_end), .depth_limit = max_message_depth - 1};
            reader.move_to(value_end);
            continue;
        }
        if (auto skipped = reader.skip_value(); !skipped)
            return std::unexpected(not_an_object(skipped.error()));
    }
    // Past the object, nothing but white space; a body taken as the rest of
    // the text ends where it does.
    if (!rest_is_body) {
        if (auto finished = reader.finish(); !finished)
            return fail(std::string(not_an_object_text));
    }
    if (!command || command->empty())
        return fail("the IPC message names no command");
    message.command = std::move(*command);

    if (raw) {
        message.body = RawText{.base64 = std::move(*raw), .headers = std::move(headers)};
        return message;
    }
    if (!args) {
        message.body = Json::object();
        return message;
    }
    message.body = std::move(*args);
    return message;
}

Result<RawBody> decode_raw_text(const RawText& raw)
{
    auto bytes = base64::decode(raw.base64.text());
    if (!bytes)
        return fail(fmt::format("the raw body is not base64: {}", bytes.error().text));
    return RawBody{.bytes = std::move(*bytes), .headers = raw.headers};
}

Result<Json> parse_args_text(const ArgsText& args)
{
    const std::string_view text = args.json.text();
    if (json::nested_deeper_than(text, args.depth_limit))
        return fail(nested_too_deep_text());
    // JSON holds no NUL, not even in a string, and the tree's parser takes
    // one for the end of its input: the text `{"a":1}<NUL>x` would read as
    // {"a":1}, where the readers of the text refuse it whole.
    if (text.find('\0') != std::string_view::npos)
        return fail(std::string(not_an_object_text));
    auto json = Json::parse(text, nullptr, false);
    if (json.is_discarded())
        return fail(std::string(not_an_object_text));
    return json;
}

std::string bridge_message_text(std::string_view secret, std::string_view command, const InvokeBody& body)
{
    std::string text = fmt::format(R"({}{{"cmd":{})", secret, json::quoted(command));
    if (const auto* raw = std::get_if<RawBody>(&body)) {
        text += R"(,"headers":)";
        text += Json(raw->headers).dump(-1, ' ', false, Json::error_handler_t::replace);
        text += R"(,"raw":")";
        text += base64::encode(raw->bytes);
        text += '"';
    } else {
        text += R"(,"args":)";
        text += std::get<Json>(body).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return text + '}';
}

Reply reply_ok(std::string json_text)
{
    return Reply{.ok = true, .text = std::move(json_text)};
}

Reply reply_error(std::string_view text)
{
    return Reply{.ok = false, .text = std::string(text)};
}

}  // namespace zelmar::framework
