#include "framework/single_instance.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace zelmar::framework {

SingleInstance::SingleInstance(SecondInstanceHandler handler, SingleInstanceOptions options, platform::OsServices os)
    : m_handler(std::move(handler)), m_options(std::move(options)), m_os(std::move(os))
{
}

// The listener's thread calls into this object: it stops before the rest goes.
SingleInstance::~SingleInstance()
{
    m_listener.reset();
}

Result<bool> SingleInstance::claim()
{
    if (m_options.claimed) {
        auto claimed = std::move(*m_options.claimed);
        m_options.claimed.reset();
        // They wait where the starts that come from now on wait, before them.
        m_early = std::move(claimed.waiting);
        m_listener = m_os.listen_again(std::move(claimed),
                                       [this](platform::InstanceStart later) { received(std::move(later)); });
        return true;
    }
    return claim_as(m_options.name.value_or("zelmar"));
}

Result<bool> SingleInstance::claim_as(const std::string& name)
{
    auto folder = m_options.folder.value_or(m_os.temp_folder());
    auto start = m_options.start ? *m_options.start : m_os.current_start();
    auto claim = m_os.claim_instance(folder, name, start,
                                     [this](platform::InstanceStart later) { received(std::move(later)); });
    if (!claim)
        return fail(fmt::format("single instance: {}", claim.error().text));
    if (std::holds_alternative<platform::HandedOver>(*claim)) {
        log::info(platform::handed_over_target, "{}", platform::handed_over_message);
        return false;
    }
    m_listener = std::move(std::get<platform::FirstInstance>(*claim).listener);
    return true;
}

// On the listener's thread.
void SingleInstance::received(platform::InstanceStart later)
{
    std::unique_lock lock(m_mutex);
    if (!m_attached) {
        m_early.push_back(std::move(later));
        return;
    }
    // The listener must not keep the application alive, nor outlive it.
    AppHandle owner(m_app.lock());
    lock.unlock();
    deliver(std::move(owner), std::move(later));
}

void SingleInstance::deliver(AppHandle owner, platform::InstanceStart later) const
{
    owner.post([owner, handler = m_handler, later = std::move(later)]() mutable {
        AppHandle app = owner;
        if (!later.activation_token.empty())
            app.set_activation_token(std::move(later.activation_token));
        if (handler)
            handler(app, std::move(later.argv), std::move(later.cwd));
    });
}

Status SingleInstance::setup(AppHandle& app)
{
    if (!m_listener) {
        auto name = m_options.name.value_or(app.context().identifier.empty() ? std::string("zelmar")
                                                                             : app.context().identifier);
        auto first = claim_as(name);
        if (!first)
            return std::unexpected(std::move(first).error());
        if (!*first) {
            if (m_options.on_handed_over) {
                m_options.on_handed_over();
                return ok();
            }
            std::fflush(nullptr);
            std::exit(0);
        }
    }
    // The early starts are posted under the lock, so that one coming now
    // cannot pass them: the posts keep the order the starts came in.
    std::lock_guard lock(m_mutex);
    m_app = app.core();
    m_attached = true;
    for (auto& later : m_early)
        deliver(app, std::move(later));
    m_early.clear();
    return ok();
}

void SingleInstance::exiting(AppHandle&)
{
    m_listener.reset();
}

}  // namespace zelmar::framework
