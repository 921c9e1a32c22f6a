#include "app/early_start/early_start.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "core/config.h"
#include "core/start_at_login.h"
#include "platform/folders.h"

namespace zelmar::app {

namespace {

constexpr std::string_view log_target = "zelmar_desktop";

// The steps before the claim, their record in the log last; or the exit
// code of a start that fails on the way.
std::expected<EarlySteps, int> early_steps(const EarlyInputs& inputs, std::filesystem::path& log_file)
{
    // Nothing logs before this.
    log_file = inputs.start_logging();

    auto site = site_address(inputs.environment("ZELMAR_SITE_URL"));
    if (!site) {
        report_start_failure(site.error().text);
        return std::unexpected(start_failure_exit_code);
    }

    auto lang = i18n::detect_language();
    Settings settings = load_settings();

    std::vector<const char*> argv;
    for (auto& arg : inputs.args)
        argv.push_back(arg.c_str());
    bool at_login = started_at_login(argv);

    log::info(log_target, "zelmar-desktop {} loading {} (at login: {})", config::version, site->href(), at_login);

    run_autostart_step(settings);
    return EarlySteps{.site = std::move(*site), .lang = lang, .settings = std::move(settings), .at_login = at_login};
}

}  // namespace

void report_start_failure(std::string_view message)
{
    fmt::print(stderr, "{}\n", message);
    std::fflush(stderr);
}

void report_build_failure(std::string_view reason)
{
    report_start_failure(fmt::format("error while building the Zelmar desktop app: {}", reason));
}

Result<Url> site_address(const std::optional<std::string>& value)
{
    if (!value || !text::is_valid_utf8(*value))
        return Url::parse(config::builtin_site_url);
    auto parsed = Url::try_parse(*value);
    if (!parsed)
        return fail(fmt::format("ZELMAR_SITE_URL must be an absolute URL: {}", url_failure_name(parsed.error())));
    return std::move(*parsed);
}

EarlyStart::EarlyStart(EarlySteps steps, std::filesystem::path log_file,
                       std::unique_ptr<platform::InstanceListener> listener)
    : m_steps(std::move(steps)), m_log_file(std::move(log_file)), m_listener(std::move(listener))
{
}

std::expected<EarlyStart, int> EarlyStart::run(const EarlyInputs& inputs)
{
    std::filesystem::path log_file;
    auto steps = early_steps(inputs, log_file);
    if (!steps)
        return std::unexpected(steps.error());

    // The single instance is claimed before anything of the desktop is made:
    // a later start needs no display, session bus or keyring, and hands its
    // command line, folder and the desktop's activation token over at once.
    // The first instance's listener keeps the later starts that come before
    // the program takes the claim over.
    auto here = platform::current_start();
    auto claimed = platform::claim_instance(platform::temp_folder(), config::identifier,
                                            platform::InstanceStart{inputs.args, here.cwd, here.activation_token},
                                            nullptr);
    if (!claimed) {
        report_build_failure("single instance: " + claimed.error().text);
        return std::unexpected(start_failure_exit_code);
    }
    if (std::holds_alternative<platform::HandedOver>(*claimed)) {
        log::info(platform::handed_over_target, "{}", platform::handed_over_message);
        return std::unexpected(0);
    }
    return EarlyStart(std::move(*steps), std::move(log_file),
                      std::move(std::get<platform::FirstInstance>(*claimed).listener));
}

LaunchedStart EarlyStart::hand_over() &&
{
    return LaunchedStart{.steps = std::move(m_steps), .log_file = std::move(m_log_file), .claim = m_listener->release()};
}

platform::EnvironmentReader process_environment()
{
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

}  // namespace zelmar::app
