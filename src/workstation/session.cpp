#include "workstation/session.h"

#include <utility>

#include "platform/credential_store.h"

namespace zelmar::workstation {

std::optional<std::string> read_stored_token(platform::CredentialStore& credentials, std::string_view account,
                                             std::optional<std::string>* failure)
{
    auto stored = credentials.get(platform::credential_service, account);
    if (!stored) {
        if (failure)
            *failure = std::move(stored).error().text;
        return std::nullopt;
    }
    return std::move(*stored);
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
                                       std::shared_ptr<platform::CredentialStore> credentials,
                                       std::optional<std::string> token)
    : m_api(std::move(api)),
      m_account(std::move(account)),
      m_credentials(std::move(credentials)),
      m_token(std::move(token))
{
}

std::optional<std::string> WorkstationSession::token() const
{
    std::lock_guard lock(m_token_mutex);
    return m_token;
}

Status WorkstationSession::store_token(std::string token)
{
    std::lock_guard store(m_store_mutex);
    TRY_STATUS(save_stored_token(*m_credentials, m_account, token));
    std::lock_guard lock(m_token_mutex);
    m_token = std::move(token);
    return ok();
}

void WorkstationSession::forget_token()
{
    std::lock_guard store(m_store_mutex);
    // A store that fails to delete keeps the entry; the computer is unpaired
    // here all the same, and the next start finds that entry again.
    delete_stored_token(*m_credentials, m_account);
    std::lock_guard lock(m_token_mutex);
    m_token.reset();
}

bool WorkstationSession::forget_token_if(std::string_view token)
{
    std::lock_guard store(m_store_mutex);
    {
        std::lock_guard lock(m_token_mutex);
        if (m_token != token)
            return false;
        m_token.reset();
    }
    delete_stored_token(*m_credentials, m_account);
    return true;
}

}  // namespace zelmar::workstation
