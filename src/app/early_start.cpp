// The steps of a start before the single-instance claim. Every start runs
// them, a later start too, so the zelmar-desktop executable carries them
// itself (see app/launcher/): they need nothing of the desktop.

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "app/run_app.h"
#include "core/start_at_login.h"
#include "core/config.h"

namespace zelmar::app {

namespace {

constexpr std::string_view log_target = "zelmar_desktop";

}  // namespace

// Flushes at once, so the message is out even when the start ends right after with its exit code.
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
    // Only a value that is set and valid UTF-8 reaches the parser; its failure is named in the
    // message, and no fallback to the built-in address is made.
    if (!parsed)
        return fail(fmt::format("ZELMAR_SITE_URL must be an absolute URL: {}", url_failure_name(parsed.error())));
    return std::move(*parsed);
}

std::expected<EarlySteps, int> early_steps(const StartUpInputs& inputs)
{
    // Nothing logs before this.
    inputs.start_logging();

    auto site = site_address(inputs.environment("ZELMAR_SITE_URL"));
    if (!site) {
        report_start_failure(site.error().text);
        return std::unexpected(start_failure_exit_code);
    }

    auto lang = i18n::detect_language();
    Settings settings = load_settings();

    // The pointers borrow from inputs.args and are used only while `inputs` lives.
    std::vector<const char*> argv;
    for (auto& arg : inputs.args)
        argv.push_back(arg.c_str());
    bool at_login = started_at_login(argv);

    log::info(log_target, "zelmar-desktop {} loading {} (at login: {})", config::version, site->href(), at_login);

    // Runs with the settings as loaded, before they are moved into the result.
    run_autostart_step(settings);
    return EarlySteps{.site = std::move(*site), .lang = lang, .settings = std::move(settings), .at_login = at_login};
}

platform::EnvironmentReader process_environment()
{
    return [](std::string_view name) -> std::optional<std::string> {
        // The name is copied into a std::string because a string_view need not end with a NUL; the
        // value is copied out of getenv's buffer.
        const char* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

}  // namespace zelmar::app
