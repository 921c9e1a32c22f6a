// The program, as the module that the zelmar-desktop executable loads when it
// is the first instance: the program's start on the GTK backend with the
// desktop's dialogs, notifications, opener, launcher entry, credential store
// and smart-card service, going on from the early start that the executable
// ran and taking over the single-instance claim it made.

#include <utility>

#include "framework/gtk/desktop_services.h"
#include "framework/gtk/gtk_backend.h"
#include "app/run_app.h"
#include "app/launcher/program_entry.h"
#include "platform/launcher_entry.h"
#include "platform/credential_store.h"
#include "platform/pcsc.h"

extern "C" void zelmar_program_main(zelmar::app::LaunchedStart* launched)
{
    using namespace zelmar;
    app::run_app(
        std::move(*launched),
        [](const framework::Context& context) -> Result<app::Desktop> {
            // First: the store gets ready for its first lookups while the rest
            // of the desktop is made.
            auto credentials = platform::make_credential_store();
            auto backend = TRY(framework::gtk::GtkBackend::create(framework::gtk::GtkBackendOptions::from(context)));
            auto toasts = TRY(framework::gtk::make_notify_toasts(context.product_name));
            return app::Desktop{
                .backend = std::move(backend),
                .dialogs = framework::gtk::make_gtk_dialogs(),
                .toasts = std::move(toasts),
                .opener = framework::gtk::make_desktop_opener(),
                .launcher_entry = platform::make_launcher_entry(),
                .credentials = std::move(credentials),
                .smart_cards = platform::make_pcsc(),
            };
        });
}
