#pragma once

// A page's call of a command, and the one answer it gets.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/assets.h"
#include "framework/window.h"

namespace zelmar::framework {

using Json = nlohmann::json;

// The longest message text a call of the command may be; the name is empty
// for a message that names no command before its body.
using MessageLimit = std::size_t (*)(std::string_view command);

// A body of raw bytes with the request headers that came with it (names in
// lower case).
struct RawBody {
    Bytes bytes;
    std::map<std::string, std::string> headers;

    // The header's value, names compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// Text held by a shared owner: a page's message as the engine handed it over
// (a large one is never copied on the main thread), or a string of ours.
// Copies share the text; the owner may go on any thread.
class SharedText {
public:
    SharedText() = default;
    SharedText(std::string text);
    // `text` lies in memory that `owner` keeps.
    SharedText(std::shared_ptr<const void> owner, std::string_view text) : m_owner(std::move(owner)), m_text(text) {}

    std::string_view view() const { return m_text; }
    std::size_t size() const { return m_text.size(); }

private:
    std::shared_ptr<const void> m_owner;
    std::string_view m_text;
};

// JSON text that lies inside a larger text which it keeps (the message it
// came in), so that megabytes of it are handed on without a copy.
struct JsonSlice {
    SharedText owner;
    std::size_t offset = 0;
    std::size_t length = 0;

    std::string_view text() const { return owner.view().substr(offset, length); }
};

// The argument object as the page wrote it, not parsed yet: a command parses
// it where it uses it (framework/args.h), off the main thread for one that
// runs elsewhere. It may nest `depth_limit` levels, itself included.
struct ArgsText {
    JsonSlice json;
    std::size_t depth_limit = 0;
};

// A raw body as it crossed, its bytes still in base64 (the message's own
// text, uncopied): decoded where the command runs (framework/args.h), so
// that a large document costs the main thread nothing.
struct RawText {
    JsonSlice base64;
    std::map<std::string, std::string> headers;
};

// The argument object (a JSON value; an object when the page passed none),
// its text still unparsed, or raw bytes (decoded, or still in base64).
using InvokeBody = std::variant<Json, RawBody, ArgsText, RawText>;

// One call's answer as it goes back to the page (see page_channel.h).
struct Reply {
    bool ok = false;
    // The command's JSON answer when ok, else the error's plain text.
    std::string text;
    bool operator==(const Reply&) const = default;
};

// The answer to one call. Copies share one answer: the first resolve or
// reject wins and later ones are ignored (they return false), from any
// thread. When the last copy goes away unanswered, the call is rejected with
// "command {} ended without an answer", so a page never waits forever.
class Responder {
public:
    // Receives the call's answer exactly once.
    using Send = std::function<void(Reply reply)>;

    Responder() = default;
    Responder(std::string command, Send send);

    // value is written compactly.
    bool resolve(const Json& value);
    // json_text is our own JSON writer's text (or text the program sealed
    // after checking it): it goes to the page without a second check.
    bool resolve_written(std::string json_text);
    // json_text is the answer already written as JSON (a record's own JSON
    // form, keys in the record's order). Text that is not JSON is a program
    // bug; the page then gets "the command answered with invalid JSON".
    bool resolve_json(std::string json_text);
    bool resolve_null() { return resolve_json("null"); }
    bool reject(std::string_view text);
    // Answers with a Result: the value's JSON or the error's text.
    bool answer(const Result<Json>& result);

    bool answered() const;
    // False for a default-made responder.
    explicit operator bool() const { return static_cast<bool>(m_state); }

private:
    struct State;
    std::shared_ptr<State> m_state;
};

struct Invocation {
    std::string command;
    Window window;
    // The calling view's current top-level address.
    std::string page_url;
    InvokeBody body;
    Responder responder;

    AppHandle app() const;
    bool has_raw_body() const
    {
        return std::holds_alternative<RawBody>(body) || std::holds_alternative<RawText>(body);
    }
};

// The page-side texts of an answer that never came, a missing command and a
// refused call.
std::string not_found_text(std::string_view command);

}  // namespace zelmar::framework
