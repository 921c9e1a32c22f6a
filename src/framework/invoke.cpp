/*
 * Implements the single answer of a page's command call, along with case-insensitive header lookup
 * and shared-owner text. Every Responder copy points at one State, and each answering method first
 * claims it with take(), so only the first resolve or reject sends a reply and later calls return
 * false. If the last copy is destroyed while still unanswered, the State destructor sends an error
 * reply that names the command.
 */
#include "framework/invoke.h"

#include <cctype>

#include <fmt/format.h>

#include "framework/app.h"
#include "framework/page_channel.h"

namespace zelmar::framework {

// The search is linear because names are compared without regard to case, which the map's ordering
// cannot do. Keys of a different length are skipped before any byte comparison.
std::optional<std::string> RawBody::header(std::string_view name) const
{
    for (auto& [key, value] : headers) {
        if (key.size() != name.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < key.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same)
            return value;
    }
    return std::nullopt;
}

SharedText::SharedText(std::string text)
{
    // The string is moved into a shared owner first and the view is taken from that owned copy, so
    // the view stays valid while any copy holds m_owner.
    auto owned = std::make_shared<const std::string>(std::move(text));
    m_text = *owned;
    m_owner = std::move(owned);
}

std::string not_found_text(std::string_view command)
{
    return fmt::format("Command {} not found", command);
}

struct Responder::State {
    std::string command;
    Send send;
    std::atomic<bool> answered{false};

    bool take()
    {
        // exchange returns the previous flag, which is false only for the first caller.
        return !answered.exchange(true);
    }

    ~State()
    {
        if (!answered.load() && send)
            send(reply_error(fmt::format("command {} ended without an answer", command)));
    }
};

Responder::Responder(std::string command, Send send) : m_state(std::make_shared<State>())
{
    m_state->command = std::move(command);
    m_state->send = std::move(send);
}

bool Responder::resolve(const Json& value)
{
    return resolve_written(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool Responder::resolve_written(std::string json_text)
{
    if (!m_state || !m_state->take())
        return false;
    m_state->send(reply_ok(std::move(json_text)));
    return true;
}

bool Responder::resolve_json(std::string json_text)
{
    if (!m_state || !m_state->take())
        return false;
    // Unlike resolve_written, this checks the text; the responder counts as answered even when the
    // text is rejected.
    if (!Json::accept(json_text))
        m_state->send(reply_error("the command answered with invalid JSON"));
    else
        m_state->send(reply_ok(std::move(json_text)));
    return true;
}

bool Responder::reject(std::string_view text)
{
    if (!m_state || !m_state->take())
        return false;
    m_state->send(reply_error(text));
    return true;
}

bool Responder::answer(const Result<Json>& result)
{
    return result ? resolve(*result) : reject(result.error().text);
}

bool Responder::answered() const
{
    return m_state && m_state->answered.load();
}

AppHandle Invocation::app() const
{
    return window.app();
}

}  // namespace zelmar::framework
