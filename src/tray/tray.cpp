#include "tray/tray.h"

#include <fmt/format.h>

#include "base/log.h"
#include "framework/services.h"
#include "core/file_logger.h"
#include "core/settings.h"
#include "core/settings_saves.h"
#include "windows/web_windows.h"
#include "workstation/workstation.h"

namespace zelmar::tray {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::tray";
constexpr std::string_view ellipsis = "…";

using framework::MenuItem;
using i18n::Msg;
using i18n::UiLabel;

std::string message(i18n::Lang lang, Msg msg)
{
    return std::string(i18n::translate(lang, msg));
}

std::string label(i18n::Lang lang, UiLabel ui_label)
{
    return std::string(i18n::ui_text(lang, ui_label));
}

// The four status lines have ids of their own only so that their texts can
// be set; they are disabled, so they never come back in a menu event.
TrayItems item_ids()
{
    return TrayItems{
        .pairing_line = "tray_status_pairing",
        .reader_line = "tray_status_reader",
        .printer_line = "tray_status_printer",
        .last_read_line = "tray_status_last_read",
        .pairing_item = "tray_pairing",
        .update_item = "tray_update",
    };
}

std::string without_trailing_ellipsis(std::string_view text)
{
    while (text.ends_with(ellipsis))
        text.remove_suffix(ellipsis.size());
    return std::string(text);
}

std::string tooltip_of(std::string_view pairing_line)
{
    return fmt::format("Zelmar · {}", pairing_line);
}

}  // namespace

TrayStatusTexts tray_status_texts(i18n::Lang lang, const workstation::WorkstationStatus& status)
{
    TrayStatusTexts texts;
    // Until the first pairing check answers, a paired computer has no name:
    // the line says it is paired rather than show empty quotation marks.
    if (status.paired && status.name && !status.name->empty())
        texts.pairing = i18n::fill_placeholders(i18n::translate(lang, Msg::PairedAs), {{"name", *status.name}});
    else if (status.paired)
        texts.pairing = message(lang, Msg::Paired);
    else
        texts.pairing = message(lang, status.revoked ? Msg::Revoked : Msg::NotPaired);
    texts.reader = message(lang, status.readers >= 1 ? Msg::ReaderReady : Msg::NoReader);
    if (status.printers.empty())
        texts.printer = message(lang, Msg::NoPrinter);
    else
        texts.printer = i18n::fill_placeholders(i18n::translate(lang, Msg::PrinterName),
                                                {{"name", fmt::format("{}", fmt::join(status.printers, ", "))}});
    texts.last_read = status.last_line ? *status.last_line : message(lang, Msg::NoReadYet);
    texts.pairing_item = message(lang, status.paired ? Msg::UnpairItem : Msg::PairItem);
    return texts;
}

std::string tray_update_text(i18n::Lang lang, const updates::UpdateStatus& status)
{
    auto with_version = [&](UiLabel ui_label) {
        return i18n::fill_placeholders(i18n::ui_text(lang, ui_label), {{"version", status.version.value_or("")}});
    };
    switch (status.state) {
    case updates::UpdateState::Downloading: return with_version(UiLabel::DownloadingVersion);
    case updates::UpdateState::Ready: return with_version(UiLabel::RestartToUpdate);
    case updates::UpdateState::Installing: return with_version(UiLabel::InstallingUpdate);
    default: return fmt::format("Zelmar {}", status.current);
    }
}

Status build_tray(const framework::AppHandle& app)
{
    const i18n::Lang lang = *app.state<i18n::Lang>();
    const bool open_at_login = app.state<SettingsState>()->snapshot().open_window_at_login;
    TrayItems items = item_ids();

    // Like Lang and SettingsState, Updates is registered before the tray:
    // without it the program ends in the lookup.
    const updates::UpdateStatus update = app.state<updates::Updates>()->status();

    framework::Menu menu{{
        MenuItem::normal(items.pairing_line, "").disabled(),
        MenuItem::normal(items.reader_line, message(lang, Msg::NoReader)).disabled(),
        MenuItem::normal(items.printer_line, message(lang, Msg::NoPrinter)).disabled(),
        MenuItem::normal(items.last_read_line, message(lang, Msg::NoReadYet)).disabled(),
        MenuItem::separator(),
        MenuItem::normal("tray_open", label(lang, UiLabel::OpenApp)),
        MenuItem::normal(items.pairing_item, ""),
        MenuItem::separator(),
        MenuItem::check("tray_open_at_login", label(lang, UiLabel::OpenWindowAtLogin), open_at_login),
        MenuItem::normal("tray_log", message(lang, Msg::OpenLog)),
        MenuItem::separator(),
        MenuItem::normal(items.update_item, tray_update_text(lang, update)).disabled(),
        MenuItem::normal("quit", label(lang, UiLabel::Quit)),
    }};

    TRY(app.create_tray(framework::TraySpec{
        .id = std::string(tray_id),
        .icon = app.context().default_window_icon,
        .tooltip = "Zelmar",
        .menu = std::move(menu),
        .menu_on_left_click = false,
        .on_event = [app](const framework::TrayEvent& event) { on_tray_icon_event(app, event); },
        .on_menu_event = [app](const std::string& id) { on_tray_menu_event(app, id); },
    }));

    app.manage(std::make_shared<TrayItems>(std::move(items)));
    if (auto station = app.try_state<workstation::Workstation>())
        refresh_tray_status(app, station->status());
    return ok();
}

void refresh_tray_status(const framework::AppHandle& app, const workstation::WorkstationStatus& status)
{
    auto texts = tray_status_texts(*app.state<i18n::Lang>(), status);
    // A program on its way out has no tray left to refresh.
    (void)app.post([app, texts = std::move(texts)] { apply_tray_status(app, texts); });
}

void apply_tray_status(const framework::AppHandle& app, const TrayStatusTexts& texts)
{
    auto items = app.try_state<TrayItems>();
    auto tray = items ? app.tray(tray_id) : std::nullopt;
    if (!tray)
        return;
    auto menu = tray->menu();
    // An item the tray no longer has shows nothing; the next refresh tries again.
    (void)menu.set_text(items->pairing_line, texts.pairing);
    (void)menu.set_text(items->reader_line, texts.reader);
    (void)menu.set_text(items->printer_line, texts.printer);
    (void)menu.set_text(items->last_read_line, texts.last_read);
    (void)menu.set_text(items->pairing_item, texts.pairing_item);
    (void)tray->set_tooltip(tooltip_of(texts.pairing));
}

void refresh_tray_update_item(const framework::AppHandle& app, const updates::UpdateStatus& status)
{
    auto text = tray_update_text(*app.state<i18n::Lang>(), status);
    bool enabled = status.state == updates::UpdateState::Ready;
    // A program on its way out has no tray left to refresh.
    (void)app.post([app, text = std::move(text), enabled] { apply_tray_update_item(app, text, enabled); });
}

void apply_tray_update_item(const framework::AppHandle& app, const std::string& text, bool enabled)
{
    auto items = app.try_state<TrayItems>();
    auto tray = items ? app.tray(tray_id) : std::nullopt;
    if (!tray)
        return;
    auto menu = tray->menu();
    // An item the tray no longer has shows nothing; the next refresh tries again.
    (void)menu.set_text(items->update_item, text);
    (void)menu.set_enabled(items->update_item, enabled);
}

void on_tray_icon_event(const framework::AppHandle& app, const framework::TrayEvent& event)
{
    using framework::TrayEvent;
    if (event.kind == TrayEvent::Kind::Click && event.button == TrayEvent::Button::Left &&
        event.state == TrayEvent::ButtonState::Up)
        windows::show_main_window(app);
}

void on_tray_menu_event(const framework::AppHandle& app, std::string_view id)
{
    if (id == "quit")
        updates::quit_with_update(app);
    else if (id == "tray_log")
        reveal_log_file(app);
    else if (id == "tray_open")
        windows::show_main_window(app);
    else if (id == "tray_update")
        start_install_now(app);
    else if (id == "tray_pairing")
        pair_or_unpair_from_tray(app);
    else if (id == "tray_open_at_login")
        toggle_open_window_at_login(app);
}

void reveal_log_file(const framework::AppHandle& app)
{
    // The file manager answers when it will; the menu does not wait for it.
    app.state<framework::Opener>()->reveal(log_file_path(), [](Status shown) {
        if (!shown)
            log::info(log_target, "log folder not opened: {}", shown.error().text);
    });
}

void start_install_now(const framework::AppHandle& app)
{
    // The install downloads and checks first: never on the main thread.
    auto component = app.try_state<updates::Updates>();
    if (component)
        app.spawn([component] { component->install_now(); });
}

void toggle_open_window_at_login(const framework::AppHandle& app)
{
    // The check item has inverted its own mark; the setting follows it at
    // once, and the file with the other clicks of a burst.
    {
        auto settings = app.state<SettingsState>()->lock();
        settings->open_window_at_login = !settings->open_window_at_login;
    }
    app.state<SettingsSaves>()->ask(app, log_target);
}

void pair_or_unpair_from_tray(const framework::AppHandle& app)
{
    auto station = app.try_state<workstation::Workstation>();
    if (!station)
        return;
    const i18n::Lang lang = *app.state<i18n::Lang>();
    if (station->status().paired) {
        framework::MessageDialog dialog{
            .title = "Zelmar",
            .message = message(lang, Msg::UnpairQuestion),
            .kind = framework::MessageKind::Warning,
            .ok_label = without_trailing_ellipsis(i18n::translate(lang, Msg::UnpairItem)),
            .cancel_label = message(lang, Msg::Cancel),
        };
        app.state<framework::Dialogs>()->show_message(
            std::move(dialog), [app](bool confirmed) { on_unpair_dialog_answer(app, confirmed); });
        return;
    }
    station->clear_revoked();
    station->set_auto_pair(app, true);
    windows::show_main_window(app);
}

void on_unpair_dialog_answer(const framework::AppHandle& app, bool confirmed)
{
    auto station = confirmed ? app.try_state<workstation::Workstation>() : nullptr;
    if (!station)
        return;
    // The unpair talks to the service and the credential store; nothing
    // waits for it, and it tells the tray and the pages through the status.
    // A thread that cannot be had leaves the computer paired, as the tray
    // still shows.
    (void)workstation::unpair_thread(station, app);
}

}  // namespace zelmar::tray
