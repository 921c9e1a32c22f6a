/*
 * Keeps the workstation's service token in memory and in the platform credential store, and posts
 * card reads to the service. The token read from the store is settled into m_token once.
 * store_token, forget_token and forget_token_if keep memory and store in step under m_store_mutex,
 * each taking it before m_token_mutex. post_read turns a chip read and a token into a ReadOutcome,
 * sending either the read's files or an unreadable-chip report with retries. classify_failure maps
 * a failed request to its outcome.
 */
#include "workstation/session.h"

#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/credential_store.h"

namespace zelmar::workstation {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::workstation::session";

// The body of a chip read: each file in base64, an absent one as null; the
// client writes the members in name order.
nlohmann::json chip_read_files(const ChipRead& read)
{
    const auto file = [](const std::optional<Bytes>& bytes) -> nlohmann::json {
        return bytes ? nlohmann::json(base64::encode(*bytes)) : nlohmann::json(nullptr);
    };
    // Only the address files and the photo may be null; the identity file, its signature and
    // rrn_certificate are always encoded.
    return {
        {"address_file", file(read.address_file)},
        {"address_signature", file(read.address_signature)},
        {"identity_file", base64::encode(read.identity_file)},
        {"identity_signature", base64::encode(read.identity_signature)},
        {"photo", file(read.photo)},
        {"rrn_certificate", base64::encode(read.rrn_certificate)},
    };
}

}  // namespace

std::optional<std::string_view> token_fault(std::string_view token)
{
    // Checked in this order and the first fault wins, so an empty token is reported as empty,
    // never as too long or not visible ASCII.
    if (token.empty())
        return "it is empty";
    if (token.size() > max_token_length)
        return "it is too long";
    if (!text::is_visible_ascii(token))
        return "it holds a character that is not visible ASCII";
    return std::nullopt;
}

Result<std::optional<std::string>> read_stored_token(platform::CredentialStore& credentials, std::string_view account)
{
    auto stored = TRY(credentials.get(platform::credential_service, account));
    // A store error is returned as it is. A faulty stored token is only ignored, not deleted, and
    // the caller sees no token.
    if (stored) {
        // Every request would fail with it before it is sent; without it the
        // computer can be paired again.
        if (auto fault = token_fault(*stored)) {
            log::info(log_target, "stored workstation token ignored: {}", *fault);
            return std::optional<std::string>();
        }
    }
    return stored;
}

Status save_stored_token(platform::CredentialStore& credentials, std::string_view account, std::string_view token)
{
    return credentials.set(platform::credential_service, account, token);
}

void delete_stored_token(platform::CredentialStore& credentials, std::string_view account)
{
    (void)credentials.remove(platform::credential_service, account);
}

WorkstationSession::WorkstationSession(ApiClient api, std::string account,
                                       std::shared_ptr<platform::CredentialStore> credentials)
    : m_api(std::move(api)), m_account(std::move(account)), m_credentials(std::move(credentials))
{
}

std::optional<std::string> WorkstationSession::token() const
{
    std::lock_guard lock(m_token_mutex);
    return m_token;
}

bool WorkstationSession::await_token(std::chrono::milliseconds limit, bool user_asked)
{
    // Returns at once when the answer is already known. Otherwise, when the user asked, it marks
    // the answer as expected and tells the credential store, then waits up to limit.
    if (m_answer.known())
        return true;
    if (user_asked) {
        m_answer.expect();
        m_credentials->user_asked();
    }
    return m_answer.wait_for(limit);
}

bool WorkstationSession::take_stored_token(std::optional<std::string> token)
{
    std::lock_guard lock(m_token_mutex);
    // Once the answer is known, the value read from the store is dropped and false is returned.
    // The check and the settle run under m_token_mutex, the lock that store_token and forget_token
    // also take when they settle.
    if (m_answer.known())
        return false;
    m_token = std::move(token);
    m_answer.settle();
    return true;
}

Status WorkstationSession::store_token(std::string token)
{
    // m_store_mutex spans both the save and the memory update, so a store and a forget cannot
    // interleave and leave the store and m_token disagreeing. The save comes first, so when it
    // fails, m_token keeps its old value.
    std::lock_guard store(m_store_mutex);
    TRY_STATUS(save_stored_token(*m_credentials, m_account, token));
    std::lock_guard lock(m_token_mutex);
    m_token = std::move(token);
    m_answer.settle();
    return ok();
}

void WorkstationSession::forget_token()
{
    std::lock_guard store(m_store_mutex);
    // The store is cleared without checking the result, then the token in memory.
    delete_stored_token(*m_credentials, m_account);
    std::lock_guard lock(m_token_mutex);
    m_token.reset();
    m_answer.settle();
}

bool WorkstationSession::forget_token_if(std::string_view token)
{
    std::lock_guard store(m_store_mutex);
    {
        std::lock_guard lock(m_token_mutex);
        // An empty m_token, or a newer token stored in the meantime, compares unequal, so a
        // failure seen with an older token does not forget a token saved by another thread. Unlike
        // forget_token, this does not settle the answer.
        if (m_token != token)
            return false;
        m_token.reset();
    }
    delete_stored_token(*m_credentials, m_account);
    return true;
}

ReadOutcome WorkstationSession::post_read(const ChipReadResult& read, const std::optional<std::string>& token,
                                          Clock& clock, std::stop_token stop) const
{
    using Kind = ReadOutcome::Kind;
    // Removed and Reset become Interrupted, and NotEid stays NotEid, without any request. Every
    // other read failure counts as an unreadable chip, which is reported to the service only when
    // a token exists.
    if (!read) {
        switch (read.error().kind()) {
        case ChipReadError::Kind::Removed:
        case ChipReadError::Kind::Reset: return ReadOutcome::of(Kind::Interrupted);
        case ChipReadError::Kind::NotEid: return ReadOutcome::of(Kind::NotEid);
        default: break;
        }
        if (!token)
            return ReadOutcome::of(Kind::ChipUnreadable);
        auto reported = send_report(clock, API_RETRY, [&] { return m_api.report_chip_unreadable(*token); }, stop);
        if (!reported)
            return classify_failure(reported.error(), true);
        return ReadOutcome::of(Kind::ChipUnreadable);
    }

    if (!token)
        return ReadOutcome::of(Kind::NotPaired);
    const nlohmann::json files = chip_read_files(*read);
    auto posted = send_report(clock, API_RETRY, [&] { return m_api.post_chip_read(*token, files); }, stop);
    if (!posted) {
        // 404 is checked before classify_failure, which would otherwise make it Refused.
        if (posted.error().status == 404) {
            log::info(log_target, "read posted: {}", posted.error().text());
            return ReadOutcome::of(Kind::NoSessionToday);
        }
        return classify_failure(posted.error(), false);
    }
    // Any status other than already_read counts as recorded; an expired card is only logged.
    if (posted->status == "already_read") {
        log::info(log_target, "read posted: already read today");
        return ReadOutcome::of(Kind::AlreadyRead);
    }
    log::info(log_target, "read posted: recorded{}", posted->card_expired ? " (card expired)" : "");
    return ReadOutcome::of(Kind::Recorded);
}

ReadOutcome WorkstationSession::classify_failure(const ApiError& error, bool chip_unreadable_report) const
{
    using Kind = ReadOutcome::Kind;
    log::info(log_target, "API call failed: {}", error.text());
    // 401 wins over the flag, and the flag wins over retryable, so a 401 to the unreadable-chip
    // report is Revoked and a 503 to it is ChipUnreadable.
    if (error.status == 401)
        return ReadOutcome::of(Kind::Revoked);
    if (chip_unreadable_report)
        return ReadOutcome::of(Kind::ChipUnreadable);
    if (error.retryable())
        return ReadOutcome::of(Kind::Unreachable);
    // A 422 with detail "x" becomes Refused "x"; a 409 without detail becomes "HTTP 409".
    return ReadOutcome::refused(error.detail ? *error.detail : fmt::format("HTTP {}", *error.status));
}

}  // namespace zelmar::workstation
