#include "framework/single_instance.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/folders.h"

namespace zelmar::framework {

SingleInstance::SingleInstance(SecondInstanceHandler handler, SingleInstanceOptions options)
    : m_handler(std::move(handler)), m_options(std::move(options))
{
}

SingleInstance::~SingleInstance() = default;

Status SingleInstance::setup(AppHandle& app)
{
    auto folder = m_options.folder.value_or(platform::temp_folder());
    auto name = m_options.name.value_or(app.context().identifier.empty() ? std::string("zelmar")
                                                                         : app.context().identifier);
    auto start = m_options.start ? *m_options.start : platform::current_start();

    // The listener must not keep the application alive, nor outlive it.
    std::weak_ptr<AppCore> weak = app.core();
    auto handler = m_handler;
    auto claim = platform::claim_instance(folder, name, start, [weak, handler](platform::InstanceStart later) {
        AppHandle owner(weak.lock());
        owner.post([owner, handler, later = std::move(later)]() mutable {
            AppHandle app = owner;
            if (!later.activation_token.empty())
                app.set_activation_token(std::move(later.activation_token));
            if (handler)
                handler(app, std::move(later.argv), std::move(later.cwd));
        });
    });
    if (!claim)
        return fail(fmt::format("single instance: {}", claim.error().text));
    if (std::holds_alternative<platform::HandedOver>(*claim)) {
        log::info("zelmar_desktop::single_instance", "the program runs already; this start was handed to it");
        if (m_options.on_handed_over) {
            m_options.on_handed_over();
            return ok();
        }
        std::fflush(nullptr);
        std::exit(0);
    }
    m_listener = std::move(std::get<platform::FirstInstance>(*claim).listener);
    return ok();
}

void SingleInstance::exiting(AppHandle&)
{
    m_listener.reset();
}

}  // namespace zelmar::framework
