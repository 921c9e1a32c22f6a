#include "framework/bridge.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

#include <fmt/format.h>

#include "base/base64.h"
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
  var nextId = 1;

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
      var body = bytes ? ',"raw":"' + base64(bytes) + '","headers":' + headersText(options && options.headers)
                       : ',"args":' + argsText(args);
      text = secret + '{"id":' + nextId++ + ',"cmd":' + stringify(StringType(cmd)) + body + '}';
    } catch (e) {
      return reject(textOf(e));
    }
    var sent;
    try {
      sent = post(text);
    } catch (e) {
      return reject(textOf(e));
    }
    return PromiseType.resolve(sent).then(function (reply) {
      var envelope;
      try {
        envelope = typeof reply === 'string' ? parse(reply) : reply;
      } catch (e) {
        throw 'the desktop bridge gave an unreadable answer';
      }
      if (envelope && envelope.ok === true) return envelope.value;
      throw envelope && typeof envelope.error === 'string' ? envelope.error : 'the desktop bridge gave an unreadable answer';
    }, function (e) {
      // The engine refused the message or its reply: the page still gets text.
      throw textOf(e);
    });
  }

%APP%
})();
)JS";

// Invalid UTF-8 (a file name, a system text) is replaced, never thrown on.
std::string json_string(std::string_view text)
{
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Whether arrays and objects nest deeper than `limit` anywhere in the text,
// strings skipped. One pass, no parse: it runs before the parser, so that no
// message can take the parser or a later copy of its tree down a deep stack.
bool nested_deeper_than(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '[':
        case '{':
            if (++depth > limit)
                return true;
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        default: break;
        }
    }
    return false;
}

}  // namespace

std::string make_view_secret()
{
    std::array<unsigned char, 32> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Without a random source no view can be trusted with commands.
            std::fprintf(stderr, "the system random source failed\n");
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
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
    script = replace_all(std::move(script), "%SECRET%", json_string(secret));
    script = replace_all(std::move(script), "%HANDLER%", json_string(ipc_handler_name));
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

Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view view_secret)
{
    if (text.size() < view_secret.size() || !secret_matches(view_secret, text.substr(0, view_secret.size())))
        return fail(std::string(refused_message_text));
    BridgeMessage message;
    message.secret = std::string(view_secret);
    if (text.size() > max_message_bytes)
        return fail(fmt::format("the IPC message is too large: {} bytes, at most {}", text.size(), max_message_bytes));
    const std::string_view json_text = text.substr(view_secret.size());
    if (nested_deeper_than(json_text, max_message_depth))
        return fail(fmt::format("the IPC message is nested deeper than {} levels", max_message_depth));
    auto json = Json::parse(json_text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return fail("the IPC message is not a JSON object");
    if (auto it = json.find("id"); it != json.end() && it->is_number_unsigned())
        message.id = it->get<std::uint64_t>();
    auto cmd = json.find("cmd");
    if (cmd == json.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
        return fail("the IPC message names no command");
    message.command = cmd->get<std::string>();

    auto raw = json.find("raw");
    if (raw == json.end()) {
        auto args = json.find("args");
        message.body = args == json.end() ? Json::object() : std::move(*args);
        return message;
    }
    if (!raw->is_string())
        return fail("the raw body is not base64");
    RawBody body;
    auto bytes = base64::decode(raw->get_ref<const std::string&>());
    if (!bytes)
        return fail(fmt::format("the raw body is not base64: {}", bytes.error().text));
    body.bytes = std::move(*bytes);
    if (auto headers = json.find("headers"); headers != json.end() && !headers->is_null()) {
        if (!headers->is_object())
            return fail("the IPC headers are not an object");
        for (auto& [name, value] : headers->items()) {
            if (!value.is_string())
                return fail(fmt::format("the header {} is not text", name));
            const auto& v = value.get_ref<const std::string&>();
            if (!text::is_header_value_safe(v))
                return fail(fmt::format("the header {} holds a line break or NUL", name));
            std::string lower = name;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            body.headers[lower] = v;
        }
    }
    message.body = std::move(body);
    return message;
}

std::string bridge_message_text(std::string_view secret, std::uint64_t id, std::string_view command,
                                const InvokeBody& body)
{
    Json message = {{"id", id}, {"cmd", std::string(command)}};
    if (const auto* raw = std::get_if<RawBody>(&body)) {
        message["raw"] = base64::encode(raw->bytes);
        message["headers"] = raw->headers;
    } else {
        message["args"] = std::get<Json>(body);
    }
    return std::string(secret) + message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string reply_ok(std::string_view json_text)
{
    return fmt::format(R"({{"ok":true,"value":{}}})", json_text);
}

std::string reply_error(std::string_view text)
{
    return fmt::format(R"({{"ok":false,"error":{}}})", json_string(text));
}

}  // namespace zelmar::framework
