// The zelmar-desktop executable: the program's start on the GTK backend.

#include "framework/gtk/gtk_backend.h"
#include "main/app/run_app.h"

int main(int argc, char** argv)
{
    using namespace zelmar;
    app::run_app(argc, argv, [](const framework::Context& context) -> Result<std::shared_ptr<framework::Backend>> {
        auto backend = TRY(framework::gtk::GtkBackend::create(framework::gtk::GtkBackendOptions::from(context)));
        return std::shared_ptr<framework::Backend>(std::move(backend));
    });
}
