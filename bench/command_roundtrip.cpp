// What a page command costs on top of the web engine: a page's call of a
// quick in-place command (open_external) through the bridge, from the call to
// the resolution of its promise, against a bare WebKit script message with
// reply that the native side answers at once, both measured by the page in
// the same run: 1,000 sequential calls each, in alternating rounds. The
// page's clock is coarse (WebKit rounds performance.now() to a millisecond),
// so each round times batches of 25 calls and takes the median of the batch
// means. The goal is a ratio of at most 2.
//
// Usage: command_roundtrip   (needs a display; under xvfb-run on a server)

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "bridge/dispatcher.h"
#include "framework/app.h"
#include "framework/app_core.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/gtk_window.h"
#include "framework/services.h"
#include "main/config.h"

namespace {

using namespace zelmar;

constexpr std::string_view page_path = "/bench.html";

// The page: waits for the bare handler, warms both paths up, then measures
// them in alternating rounds and puts the medians into its title.
constexpr std::string_view bench_page = R"(<!doctype html><title>running</title><script>
const calls = 1000, batch = 25, rounds = 3;
const command = () => window.__ZELMAR__.invoke("open_external", { url: "https://example.org/" });
const bare = () => window.webkit.messageHandlers.benchecho.postMessage("x");
async function median(call) {
  const means = [];
  for (let b = 0; b < calls / batch; b++) {
    const start = performance.now();
    for (let i = 0; i < batch; i++) await call();
    means.push((performance.now() - start) / batch);
  }
  means.sort((a, b) => a - b);
  return means[means.length / 2];
}
async function run() {
  while (!window.webkit.messageHandlers.benchecho) await new Promise((r) => setTimeout(r, 10));
  for (let i = 0; i < 200; i++) { await command(); await bare(); }
  const result = { command: [], bare: [] };
  for (let r = 0; r < rounds; r++) {
    result.bare.push(await median(bare));
    result.command.push(await median(command));
  }
  document.title = JSON.stringify(result);
}
run().catch((e) => { document.title = JSON.stringify({ error: String(e) }); });
</script>)";

class BenchAssets final : public framework::Assets {
public:
    std::optional<framework::Bytes> get(std::string_view key) const override
    {
        if (key != page_path)
            return std::nullopt;
        return framework::Bytes(bench_page.begin(), bench_page.end());
    }
};

// Opens nothing: the command's own work is not what is measured.
class NoOpener final : public framework::Opener {
public:
    Status open_url(std::string_view) override { return ok(); }
    void reveal(const std::filesystem::path&, std::function<void(Status)> done) override { done(ok()); }
};

// Answers null at once, in the message's own context.
gboolean on_bare_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer)
{
    JSCValue* value = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
}

double median_of(const nlohmann::json& values)
{
    std::vector<double> all = values.get<std::vector<double>>();
    std::sort(all.begin(), all.end());
    return all[all.size() / 2];
}

}  // namespace

int main()
{
    auto context = config::create_app_context();
    context.assets = std::make_shared<BenchAssets>();
    auto options = framework::gtk::GtkBackendOptions::from(context);
    options.ephemeral = true;
    auto backend = framework::gtk::GtkBackend::create(options);
    if (!backend) {
        std::fprintf(stderr, "no display: %s\n", backend.error().text.c_str());
        return 1;
    }
    std::string title;
    framework::AppBuilder builder;
    builder.plugin(framework::opener_plugin(std::make_shared<NoOpener>()))
        .invoke_handler(bridge::dispatch_command)
        .setup([&title](framework::AppHandle& app) -> Status {
            TRY_STATUS(app.add_capability({.identifier = "bench",
                                           .local = true,
                                           .windows = {"*"},
                                           .permissions = {"allow-open-external"}}));
            framework::WindowSpec spec;
            spec.label = "main";
            spec.url = framework::WindowUrl::app(std::string(page_path));
            spec.inner_size = {800, 600};
            // The page calls the framework's invoke as the app's script would.
            spec.init_script = "window.__ZELMAR__ = Object.freeze({ invoke: invoke });";
            spec.hooks.on_title_changed = [&title](const framework::Window& window, const std::string& text) {
                if (text.starts_with("{")) {
                    title = text;
                    window.app().exit(0);
                }
            };
            auto window = TRY(app.create_window(std::move(spec)));
            auto* native = dynamic_cast<framework::gtk::GtkNativeWindow*>(window.entry()->native.get());
            WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(native->view());
            g_signal_connect(content, "script-message-with-reply-received::benchecho", G_CALLBACK(on_bare_message),
                             nullptr);
            webkit_user_content_manager_register_script_message_handler_with_reply(content, "benchecho", nullptr);
            return ok();
        });
    auto app = builder.build(std::move(*backend), std::move(context));
    if (!app) {
        std::fprintf(stderr, "not built: %s\n", app.error().text.c_str());
        return 1;
    }
    app->run();
    auto result = nlohmann::json::parse(title, nullptr, false);
    if (!result.is_object() || result.contains("error")) {
        std::fprintf(stderr, "the page failed: %s\n", title.c_str());
        return 1;
    }
    double command = median_of(result["command"]);
    double bare = median_of(result["bare"]);
    fmt::print("page command open_external, call to resolution: median {:.1f} us ({} rounds: {})\n",
               command * 1000, result["command"].size(), result["command"].dump());
    fmt::print("bare WebKit script message with reply:          median {:.1f} us ({} rounds: {})\n", bare * 1000,
               result["bare"].size(), result["bare"].dump());
    fmt::print("ratio {:.2f} (goal: at most 2)\n", command / bare);
    return 0;
}
