/*
 * Gives each web view a random secret, builds the document-start script that exposes invoke() to
 * the page, and checks and unpacks what that script posts back. The secret from make_view_secret
 * goes into view_init_script; the page posts JSON carrying secret, id, cmd and either args or a
 * base64 raw body with headers. parse_bridge_message refuses any message whose secret does not
 * match, and reply_ok or reply_error build the envelope whose ok, value and error fields the
 * script reads to settle its promise.
 */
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

// The page side. %SECRET% and %HANDLER% are filled in as JSON strings. Every
// global the script relies on is taken at document start, before any page
// script can replace it, so that no page code sees the secret.
constexpr std::string_view script_template = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__ZELMAR__')) return;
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
  var reject = function (text) { return PromiseType.reject(text); };
  var nextId = 1;

  function textOf(e) {
    return String(e && e.message !== undefined ? e.message : e);
  }

  function bytesOf(value) {
    if (value instanceof ArrayBufferType) return new Uint8ArrayType(value);
    if (isView(value)) return new Uint8ArrayType(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }

  function base64(bytes) {
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return toBase64(text);
  }

  function invoke(cmd, args, options) {
    if (!post) return reject('the desktop bridge is not available');
    var message = { secret: secret, id: nextId++, cmd: String(cmd) };
    var bytes = bytesOf(args);
    var headers = options && options.headers;
    if (bytes) {
      message.raw = base64(bytes);
      message.headers = {};
      if (headers) {
        for (var name in headers) {
          if (Object.prototype.hasOwnProperty.call(headers, name)) message.headers[String(name)] = String(headers[name]);
        }
      }
    } else {
      message.args = args === undefined ? {} : args;
    }
    var text;
    try {
      text = stringify(message);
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

  Object.defineProperty(window, '__ZELMAR__', { value: Object.freeze({ invoke: invoke }) });
})();
)JS";

// Invalid UTF-8 (a file name, a system text) is replaced, never thrown on.
std::string json_string(std::string_view text)
{
    // The result includes its quotes, so it can stand in the template as a JavaScript string
    // literal.
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    // The search resumes after the inserted text, so a replacement that itself contains the
    // pattern is not scanned again and the loop ends.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

std::string make_view_secret()
{
    // 32 random bytes become a 64-character hex secret.
    std::array<unsigned char, 32> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may fill fewer bytes than asked, so the loop asks again for the rest; a call
        // cut short by a signal (EINTR) is retried.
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

std::string framework_init_script(std::string_view secret)
{
    std::string script(script_template);
    script = replace_all(std::move(script), "%SECRET%", json_string(secret));
    script = replace_all(std::move(script), "%HANDLER%", json_string(ipc_handler_name));
    return script;
}

std::string view_init_script(std::string_view secret, std::string_view app_script)
{
    std::string script = framework_init_script(secret);
    // A newline and a semicolon separate the app script from the framework's, so the two are read
    // as separate statements; an empty app script adds nothing.
    if (!app_script.empty()) {
        script += "\n;";
        script += app_script;
        script += "\n";
    }
    return script;
}

bool secret_matches(std::string_view expected, std::string_view given)
{
    // An empty expected secret refuses every message, so a view without a secret accepts none; a
    // length mismatch returns at once.
    if (expected.empty() || expected.size() != given.size())
        return false;
    // Every byte's difference is ORed in, so the loop does not stop at the first mismatch.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(expected[i] ^ given[i]);
    return difference == 0;
}

Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view view_secret)
{
    // Parsing without exceptions marks bad text as discarded instead of throwing.
    auto json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return fail(std::string(refused_message_text));
    BridgeMessage message;
    // A missing or non-text secret stays empty and fails the check below, with the same text as
    // malformed JSON, so the page cannot tell the two apart.
    if (auto it = json.find("secret"); it != json.end() && it->is_string())
        message.secret = it->get<std::string>();
    if (!secret_matches(view_secret, message.secret))
        return fail(std::string(refused_message_text));
    // An id that is not an unsigned number is ignored, leaving the message's default.
    if (auto it = json.find("id"); it != json.end() && it->is_number_unsigned())
        message.id = it->get<std::uint64_t>();
    auto cmd = json.find("cmd");
    // The command must be non-empty text.
    if (cmd == json.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
        return fail("the IPC message names no command");
    message.command = cmd->get<std::string>();

    auto raw = json.find("raw");
    // Without raw, args is taken as any JSON value; when absent it becomes an empty object, as the
    // page script sends {} for undefined.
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
    // Missing or null headers leave the raw body with none.
    if (auto headers = json.find("headers"); headers != json.end() && !headers->is_null()) {
        if (!headers->is_object())
            return fail("the IPC headers are not an object");
        for (auto& [name, value] : headers->items()) {
            if (!value.is_string())
                return fail(fmt::format("the header {} is not text", name));
            const auto& v = value.get_ref<const std::string&>();
            if (!text::is_header_value_safe(v))
                return fail(fmt::format("the header {} holds a line break or NUL", name));
            // Header names are lowercased, so "Content-Type" and "content-type" share one key and
            // one of them overwrites the other.
            std::string lower = name;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            body.headers[lower] = v;
        }
    }
    message.body = std::move(body);
    return message;
}

std::string reply_ok(std::string_view json_text)
{
    // json_text is inserted unescaped and must already be JSON: reply_ok("42") gives
    // {"ok":true,"value":42}.
    return fmt::format(R"({{"ok":true,"value":{}}})", json_text);
}

std::string reply_error(std::string_view text)
{
    // The error text is quoted as a JSON string; the page script rejects with exactly this string.
    return fmt::format(R"({{"ok":false,"error":{}}})", json_string(text));
}

}  // namespace zelmar::framework
