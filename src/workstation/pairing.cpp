// Pairing, the pairing check, unpairing, revocation and the sign-in reports:
// the operations of Workstation that talk to the service about the
// workstation itself.

#include <utility>

#include "base/log.h"
#include "framework/app.h"
#include "core/settings.h"
#include "offline_cache/offline_cache.h"
#include "platform/credential_store.h"
#include "workstation/workstation.h"

namespace zelmar::workstation {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::workstation";
constexpr std::size_t pairing_code_length = 8;
constexpr auto pairing_check_period = std::chrono::seconds(3600);

// What a page hears of a failed call: the service's detail when it gave one.
std::string detail_or(const ApiError& error, std::string_view otherwise)
{
    return error.detail ? *error.detail : std::string(otherwise);
}

bool is_revocation(const ApiError& error)
{
    return error.status == 401;
}

// The offline cache belongs to the member of a paired workstation: without
// the pairing nobody is signed in, and the cache goes.
void wipe_offline_cache(const framework::AppHandle& app)
{
    if (auto cache = app.try_state<offline_cache::OfflineCache>())
        cache->member_signed_in(std::nullopt);
}

}  // namespace

std::string normalize_pairing_code(std::string_view typed)
{
    std::string code;
    for (char c : typed) {
        if (c >= 'a' && c <= 'z')
            code.push_back(static_cast<char>(c - 'a' + 'A'));
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            code.push_back(c);
    }
    return code;
}

Result<WorkstationStatus> Workstation::pair(const framework::AppHandle&, std::string_view typed_code)
{
    // A token may be stored already: a new one must not be made over it.
    // The user asked for a pairing: the store may ask them to unlock it.
    if (!m_session->await_token(m_answer_wait, true))
        return fail(std::string(platform::not_answered_yet_text));
    if (m_session->token())
        return fail("already_paired");
    const std::string code = normalize_pairing_code(typed_code);
    if (code.size() != pairing_code_length)
        return fail("invalid_code");
    // The service makes a workstation for every pairing it answers: the store
    // is made ready to take the token first (a keyring created or unlocked,
    // the user asked), so that a store that cannot keep it costs nothing there.
    if (auto ready = m_session->credentials().prepare_write(); !ready) {
        log::info(log_target, "pairing not started: {}", ready.error().text);
        return fail(std::move(ready.error().text));
    }
    auto paired = m_session->api().pair(code, read_computer_name());
    if (!paired) {
        log::info(log_target, "pairing failed: {}", paired.error().text());
        return fail(detail_or(paired.error(), "pairing_failed"));
    }
    if (auto fault = token_fault(paired->token)) {
        // Kept, it would fail every request before it is sent.
        log::info(log_target, "pairing failed: the service's token cannot be sent: {}", *fault);
        return fail("pairing_failed");
    }
    if (auto stored = m_session->store_token(paired->token); !stored) {
        // The workstation the service made would stay there with nobody to
        // use it: it is revoked with its token, as an unpair does.
        if (auto revoked = m_session->api().revoke_workstation(paired->token); !revoked)
            log::info(log_target, "pairing not kept: the token was not stored ({}); revoking in Zelmar failed ({})",
                      stored.error().text, revoked.error().text());
        else
            log::info(log_target, "pairing not kept: the token was not stored ({}); revoked in Zelmar",
                      stored.error().text);
        return fail(std::move(stored.error().text));
    }
    log::info(log_target, "paired");
    publish_status([&](WorkstationStatus& status) {
        status.paired = true;
        status.revoked = false;
        status.workstation_id = paired->workstation.id;
        status.name = paired->workstation.name;
    });
    return status();
}

void Workstation::check_pairing(const framework::AppHandle& app)
{
    auto token = m_session->token();
    if (!token)
        return;
    auto self = m_session->api().workstation_self(*token);
    if (!self) {
        if (is_revocation(self.error()))
            on_revoked(app, *token);
        else
            log::info(log_target, "pairing check failed: {}", self.error().text());
        return;
    }
    publish_status([&](WorkstationStatus& status) {
        status.workstation_id = self->id;
        status.name = self->name;
    });
}

void pairing_check_thread(const std::shared_ptr<Workstation>& workstation, const framework::AppHandle& app,
                          std::stop_token stop)
{
    Clock& clock = workstation->clock();
    // A token still to be read is waited for: the first check is the one
    // that gives the tray the workstation's name.
    if (!workstation->session()->token_answer().wait_until_known(stop))
        return;
    while (!stop.stop_requested()) {
        const auto started = clock.now();
        workstation->check_pairing(app);
        // The next check comes a whole period after this one started, however
        // it went; the stop flag cuts the wait short.
        const auto next = started + pairing_check_period;
        while (!stop.stop_requested() && clock.now() < next)
            clock.sleep_for(next - clock.now(), stop);
    }
}

void Workstation::set_auto_pair(const framework::AppHandle& app, bool on)
{
    auto saved = app.state<SettingsState>()->change([&](Settings& settings) { settings.workstation_declined = !on; });
    if (!saved)
        log::info(log_target, "settings not saved: {}", saved.error().text);
    publish_status([&](WorkstationStatus& status) { status.auto_pair = on; });
}

void Workstation::unpair(const framework::AppHandle& app)
{
    if (auto token = m_session->token()) {
        if (auto revoked = m_session->api().revoke_workstation(*token); !revoked)
            log::info(log_target, "revoking in Zelmar failed ({}); forgetting the token here", revoked.error().text());
    }
    m_session->forget_token();
    wipe_offline_cache(app);
    set_auto_pair(app, false);
    publish_status([](WorkstationStatus& status) {
        status.paired = false;
        status.workstation_id.reset();
        status.name.reset();
    });
}

Status unpair_thread(const std::shared_ptr<Workstation>& workstation, const framework::AppHandle& app)
{
    return workstation->spawn([workstation, app](std::stop_token) { workstation->unpair(app); });
}

void Workstation::on_revoked(const framework::AppHandle& app, std::string_view token)
{
    // A 401 to a request made before a new pairing says nothing of the new
    // token.
    if (!m_session->forget_token_if(token))
        return;
    log::info(log_target, "this workstation was revoked in Zelmar");
    wipe_offline_cache(app);
    set_auto_pair(app, false);
    publish_status([](WorkstationStatus& status) {
        status.paired = false;
        status.revoked = true;
        status.workstation_id.reset();
        status.name.reset();
    });
}

Status Workstation::set_signed_in(const framework::AppHandle& app, std::optional<std::string> access_token)
{
    // A sign-in is the user's own request: the store may ask them to unlock it.
    if (!m_session->await_token(m_answer_wait, access_token.has_value()))
        return fail(std::string(platform::not_answered_yet_text));
    auto token = m_session->token();
    if (!token)
        return ok();
    auto sent = send_report(
        *m_clock, API_RETRY, [&] { return m_session->api().set_signed_in(*token, access_token); }, stop_token());
    if (sent) {
        log::info(log_target, "signed-in member {}", access_token ? "set" : "cleared");
        return ok();
    }
    if (is_revocation(sent.error())) {
        on_revoked(app, *token);
        return fail("revoked");
    }
    log::info(log_target, "signed-in member not set: {}", sent.error().text());
    return fail(detail_or(sent.error(), "offline"));
}

}  // namespace zelmar::workstation
