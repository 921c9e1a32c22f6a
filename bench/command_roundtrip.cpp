// What page commands cost on top of the web engine, each figure side by side
// with its anchor in one run (pairs, A B then B A):
//   - a cheap command, open_external refused in place ("https only"),
//     against a bare WebKit script message with reply that the native side
//     answers at once: the mean and the 99th percentile of single round
//     trips, timed natively between one call's arrival and the next, each
//     pair of rounds in alternating blocks of ten calls a side, each side
//     checking its answer in one async function (goal: mean at most 1.2
//     times, p99 at most 1.5 times);
//   - set_badge with the count it shows already, against the same bare round
//     trip and against the cheap command (medians of batch means);
//   - a 4 MiB argument, page to native: offline_cache_write while no member
//     is signed in, which takes the argument and refuses it at once, against
//     a bare post of the same text that the native side reads as UTF-8
//     (goal: at most 1.1 times);
//   - a 4 MiB reply, native to page: offline_cache_read, against a bare reply
//     of the same JSON text that the page parses (goal: at most 1.3 times);
//   - a 4 MiB offline-cache write through the bridge, against the bare post
//     plus the cache's own write of the same text, timed natively between
//     the page's rounds (goal: at most 1.3 times);
//   - saveDownload of a 100 MiB document, against a bare post of the same
//     bytes as base64 text (made in the page the same way) that the native
//     side reads as UTF-8, plus the native write of the same bytes to a
//     file, timed between the page's rounds (goal: at most 1.3 times).
// While the large calls run, a 1 ms timer on the main thread measures the
// longest stretch in which the main thread was busy (goal: at most 5 ms for
// a 4 MiB command; for the document, no longer than the bare post's own).
// Ratios are given per pair: min / median / max; for the large calls beside
// the ratio of the medians.
//
// Usage: command_roundtrip [--quick | --document]   (needs a display; under
// xvfb-run on a server; --quick: the quick calls alone; --document: the
// document alone)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "bridge/dispatcher.h"
#include "bridge/downloads_state.h"
#include "framework/app.h"
#include "framework/app_core.h"
#include "framework/args.h"
#include "framework/page_channel.h"
#include "gtk_bench_app.h"
#include "core/config.h"
#include "offline_cache/offline_cache.h"
#include "platform/memory_credential_store.h"

namespace {

using namespace zelmar;
using Clock = std::chrono::steady_clock;

constexpr std::string_view page_path = "/bench.html";
constexpr std::string_view member = "3f1c2a9e-member";

// The page: waits for the bare handlers, warms every path up, then measures
// each pair in alternating rounds and hands its samples to the native side.
// The page's clock is coarse (WebKit rounds performance.now() to a
// millisecond): quick calls are timed in batches of 100, large ones one by
// one, and single round trips natively.
constexpr std::string_view bench_page = R"(<!doctype html><title>running</title><script>
const handlers = window.webkit.messageHandlers;
const invoke = window.__ZELMAR__.invoke;
const member = "%MEMBER%";
const mode = "%MODE%";
const singleRounds = 11;
function workingData(target) {
  const value = { user: { id: member, name: "Dr. An Peeters" }, appointments: [], blocks: [], contacts: [] };
  const utf8 = new TextEncoder();
  let length = 100;
  for (let i = 0; length < target; i++) {
    const a = { id: i, start: "2024-05-01T09:00:00+02:00", end: "2024-05-01T09:30:00+02:00",
                patient: { name: "Émile Janssens", phone: "+32 470 12 34 56" },
                note: "Controle na behandeling, graag om 9u", price: 42.5, paid: i % 3 === 0 };
    value.appointments.push(a);
    length += utf8.encode(JSON.stringify(a)).length + 1;
    if (i % 10 === 0) { value.blocks.push({ from: "12:00", to: "13:00", reason: "lunch" }); length += 48; }
    if (i % 4 === 0) { value.contacts.push({ name: "Marie Dubois", email: "marie@example.be", id: i }); length += 64; }
  }
  return value;
}
const quick = (call) => async () => {
  const batch = 100, batches = 8, means = [];
  for (let b = 0; b < batches; b++) {
    const start = performance.now();
    for (let i = 0; i < batch; i++) await call();
    means.push((performance.now() - start) / batch);
  }
  means.sort((a, b) => a - b);
  return means[means.length / 2];
};
const once = (call) => async () => {
  const start = performance.now();
  await call();
  return performance.now() - start;
};
const mark = (what) => handlers.benchmark.postMessage(what);
// The samples go through the mark handler: the engine cuts a title at 1000
// characters. The title then ends the run.
async function finish(result) {
  await mark("result:" + JSON.stringify(result));
  document.title = "{}";
}
// Every other round runs the anchor first: the engine's collections of the
// garbage that a round leaves fall on either side alike.
async function pairs(name, a, b, rounds) {
  const out = { a: [], b: [] };
  const side = async (which, call) => { await mark("busy:" + name + ":" + which); out[which].push(await call()); };
  for (let r = 0; r < rounds; r++) {
    if (r % 2 === 0) { await side("a", a); await side("b", b); }
    else { await side("b", b); await side("a", a); }
  }
  await mark("busy:end");
  return out;
}
async function documentPairs(result) {
  // A document of 100 MiB: through saveDownload, and as a bare post of the
  // same bytes as base64 text, made the way the bridge makes it.
  const doc = new Uint8Array(100 * 1024 * 1024);
  for (let i = 0; i < doc.length; i += 4096) doc.fill((i / 4096) & 255, i, i + 4096);
  const base64 = (bytes) => {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  const save = () => invoke("save_download", doc, { headers: { "Zelmar-Filename": "bench.pdf" } });
  const barePostDocument = () => handlers.benchbare.postMessage(base64(doc));
  await save(); await barePostDocument();
  result.document = await pairs("document", once(save), once(barePostDocument), 3);
  result.writeAlone = [];
  for (let r = 0; r < 3; r++) result.writeAlone.push(await handlers.benchwrite.postMessage("x"));
}
async function run() {
  while (!handlers.benchecho || !handlers.benchbare || !handlers.benchreply || !handlers.benchmark || !handlers.benchcache ||
         !handlers.benchwrite)
    await new Promise((r) => setTimeout(r, 10));
  const value = workingData(4 * 1024 * 1024 - 64 * 1024);
  const text = JSON.stringify(value);
  await handlers.benchmark.postMessage("text:" + text);
  // Each quick side checks its answer inside one async function, so that
  // neither pays a promise step of the bench's own on top of its call.
  const echo = async () => { if (await handlers.benchecho.postMessage("x") !== null) throw "the bare reply was not null"; };
  const open = async () => {
    try { await invoke("open_external", { url: "http://example.org/" }); } catch (e) { if (e === "https only") return; throw e; }
    throw "the address was not refused";
  };
  const badge = () => invoke("set_badge", { count: 0 });
  const barePost = () => handlers.benchbare.postMessage(JSON.stringify({ cache: value }));
  const refusedWrite = () => invoke("offline_cache_write", { cache: value }).then(
      () => { throw "the write was not refused"; }, (e) => { if (e !== "no member signed in") throw e; });
  const write = () => invoke("offline_cache_write", { cache: value });
  const bareReply = async () => { const v = JSON.parse(await handlers.benchreply.postMessage("x")); if (!v.user) throw "no value"; };
  const read = async () => { const v = await invoke("offline_cache_read"); if (!v || !v.user) throw "no cache"; };
  const result = {};
  if (mode === "document") { await documentPairs(result); await finish(result); return; }
  for (let i = 0; i < 100; i++) { await open(); await echo(); await badge(); }
  // Single round trips, timed natively by their arrivals: each pair of
  // rounds alternates blocks of ten calls of either side, so that both sides
  // meet the same moments of a busy machine.
  for (let r = 0; r < singleRounds; r++) {
    for (let block = 0; block < 100; block++) {
      await mark("busy:single:" + r + ":a"); for (let i = 0; i < 10; i++) await open();
      await mark("busy:single:" + r + ":b"); for (let i = 0; i < 10; i++) await echo();
    }
  }
  await mark("busy:end");
  result.open = await pairs("open", quick(open), quick(echo), 3);
  result.badge = await pairs("badge", quick(badge), quick(echo), 3);
  result.badgeCommand = await pairs("badgeCommand", quick(badge), quick(open), 3);
  if (mode === "quick") { await finish(result); return; }
  await invoke("offline_cache_wipe", { member: null });
  for (let i = 0; i < 2; i++) { await refusedWrite(); await barePost(); }
  result.argument = await pairs("argument", once(refusedWrite), once(barePost), 11);
  await invoke("offline_cache_wipe", { member: member });
  for (let i = 0; i < 2; i++) { await write(); await read(); await bareReply(); }
  result.write = await pairs("write", once(write), once(barePost), 11);
  // The cache's own write of the same text, timed natively, between the
  // rounds above and after them.
  result.cacheAlone = [];
  for (let r = 0; r < 11; r++) {
    await write();
    await barePost();
    result.cacheAlone.push(await handlers.benchcache.postMessage("x"));
  }
  result.reply = await pairs("reply", once(read), once(bareReply), 11);
  await documentPairs(result);
  await finish(result);
}
run().catch((e) => { document.title = JSON.stringify({ error: String(e) }); });
</script>)";

class BenchAssets final : public framework::Assets {
public:
    explicit BenchAssets(std::string mode) : mode(std::move(mode)) {}
    std::string mode;
    std::optional<framework::Bytes> get(std::string_view key) const override
    {
        if (key != page_path)
            return std::nullopt;
        std::string page(bench_page);
        page.replace(page.find("%MEMBER%"), 8, member);
        page.replace(page.find("%MODE%"), 6, mode);
        return framework::Bytes(page.begin(), page.end());
    }
};

// The native side of the bare paths and of the page's marks.
struct Bench {
    std::shared_ptr<offline_cache::OfflineCache> cache;
    std::string text;  // the page's cache value as JSON text
    std::string result;  // the page's samples as JSON text
    // The longest stretch without a tick of the main thread's 1 ms timer,
    // per figure and side, since the page's mark.
    std::string busy_label;
    Clock::time_point last_tick = Clock::now();
    // The timer runs only while a large call is measured: its wake-ups would
    // only blur the quick round trips.
    guint tick = 0;
    std::map<std::string, double> busiest_ms;
    // Every message's arrival on the main thread: handler, mark, time.
    struct Arrival {
        GQuark handler;
        std::string label;
        Clock::time_point at;
    };
    std::vector<Arrival> arrivals;
    // Where saveDownload saves, emptied before each of its rounds.
    std::filesystem::path downloads;
};

constexpr std::size_t document_size = 100 * 1024 * 1024;

// The page's document, byte for byte.
std::vector<std::uint8_t> bench_document()
{
    std::vector<std::uint8_t> bytes(document_size);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>((i / 4096) & 255);
    return bytes;
}

gboolean on_emission(GSignalInvocationHint* hint, guint, const GValue*, gpointer data)
{
    auto* bench = static_cast<Bench*>(data);
    bench->arrivals.push_back({hint->detail, bench->busy_label, Clock::now()});
    return TRUE;
}

void reply_with(WebKitScriptMessageReply* reply, JSCValue* value)
{
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

// Answers null at once.
gboolean on_echo(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer)
{
    reply_with(reply, jsc_value_new_null(jsc_value_get_context(message)));
    return TRUE;
}

// Reads the posted text as UTF-8, as any native reader must, then answers null.
gboolean on_bare_post(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer)
{
    g_free(jsc_value_to_string(message));
    reply_with(reply, jsc_value_new_null(jsc_value_get_context(message)));
    return TRUE;
}

// Answers with the page's JSON text, as a string.
gboolean on_bare_reply(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* bench = static_cast<Bench*>(data);
    reply_with(reply, jsc_value_new_string(jsc_value_get_context(message), bench->text.c_str()));
    return TRUE;
}

gboolean on_tick(gpointer data)
{
    auto* bench = static_cast<Bench*>(data);
    const auto now = Clock::now();
    if (!bench->busy_label.empty() && bench->busy_label != "end") {
        double gap = std::chrono::duration<double, std::milli>(now - bench->last_tick).count();
        double& busiest = bench->busiest_ms[bench->busy_label];
        busiest = std::max(busiest, gap);
    }
    bench->last_tick = now;
    return G_SOURCE_CONTINUE;
}

gboolean on_mark(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* bench = static_cast<Bench*>(data);
    gchar* raw = jsc_value_to_string(message);
    std::string text = raw ? raw : "";
    g_free(raw);
    if (text.starts_with("text:")) {
        bench->text = text.substr(5);
    } else if (text.starts_with("result:")) {
        bench->result = text.substr(7);
    } else if (text.starts_with("busy:")) {
        bench->busy_label = text.substr(5);
        if (bench->busy_label == "document:a") {
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(bench->downloads, ignored))
                std::filesystem::remove(entry.path(), ignored);
        }
        bench->last_tick = Clock::now();
        const bool large = bench->busy_label.starts_with("argument:") || bench->busy_label.starts_with("write:") ||
                           bench->busy_label.starts_with("reply:") || bench->busy_label.starts_with("document:");
        if (large && !bench->tick)
            bench->tick = g_timeout_add_full(G_PRIORITY_HIGH, 1, on_tick, bench, nullptr);
        if (!large && bench->tick) {
            g_source_remove(bench->tick);
            bench->tick = 0;
        }
    }
    reply_with(reply, jsc_value_new_null(jsc_value_get_context(message)));
    return TRUE;
}

// The cache's own write of the page's text, on the spot: answers its time
// in milliseconds.
gboolean on_cache_alone(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* bench = static_cast<Bench*>(data);
    const auto start = Clock::now();
    const bool written = bench->cache->write_text(bench->text).has_value();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    JSCContext* context = jsc_value_get_context(message);
    reply_with(reply, written ? jsc_value_new_number(context, ms) : jsc_value_new_null(context));
    return TRUE;
}

// The native write of the document to a new file, as saveDownload writes
// it: answers its time in milliseconds.
gboolean on_write_alone(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* bench = static_cast<Bench*>(data);
    static const std::vector<std::uint8_t> document = bench_document();
    const std::filesystem::path path = bench->downloads / "alone.pdf";
    const auto start = Clock::now();
    bool written = false;
    if (FILE* file = std::fopen(path.c_str(), "wxb")) {
        written = std::fwrite(document.data(), 1, document.size(), file) == document.size();
        written = std::fclose(file) == 0 && written;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    JSCContext* context = jsc_value_get_context(message);
    reply_with(reply, written ? jsc_value_new_number(context, ms) : jsc_value_new_null(context));
    return TRUE;
}

double median_of(std::vector<double> all)
{
    std::sort(all.begin(), all.end());
    return all[all.size() / 2];
}

std::vector<double> samples(const nlohmann::json& result, std::string_view figure, std::string_view side)
{
    return result.at(std::string(figure)).at(std::string(side)).get<std::vector<double>>();
}

}  // namespace

int main(int argc, char** argv)
{
    // --quick: the quick calls alone (for a profiler's eyes); --document:
    // the document alone.
    const std::string mode = argc > 1 ? std::string(argv[1]).substr(2) : "all";
    const bool quick_only = mode == "quick";
    const bool document_only = mode == "document";
    auto context = config::create_app_context();
    context.assets = std::make_shared<BenchAssets>(mode);
    std::string folder_name = (std::filesystem::temp_directory_path() / "zelmar-bench-XXXXXX").string();
    if (!::mkdtemp(folder_name.data()))
        return 1;
    const std::filesystem::path folder = folder_name;
    // saveDownload saves into the folder that the user's dirs name.
    std::filesystem::create_directories(folder / "config");
    std::filesystem::create_directories(folder / "downloads");
    if (FILE* dirs = std::fopen((folder / "config" / "user-dirs.dirs").c_str(), "w")) {
        std::fprintf(dirs, "XDG_DOWNLOAD_DIR=\"%s\"\n", (folder / "downloads").c_str());
        std::fclose(dirs);
    }
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    auto cache = offline_cache::OfflineCache::create("https://api.zelmar.be", folder,
                                                     std::make_shared<platform::MemoryCredentialStore>());
    cache->load_key();

    Bench bench;
    bench.cache = cache;
    bench.downloads = folder / "downloads";
    std::string title;
    framework::AppBuilder builder;
    builder.plugin(framework::opener_plugin(std::make_shared<bench::NoOpener>()))
        .manage(cache)
        .manage(std::make_shared<bridge::Downloads>())
        .invoke_handler(bridge::dispatch_command)
        .setup([&title, &bench](framework::AppHandle& app) -> Status {
            TRY_STATUS(app.add_capability({.identifier = "bench",
                                           .local = true,
                                           .windows = {"*"},
                                           .permissions = {"allow-open-external", "allow-set-badge", "allow-save-download",
                                                           "allow-offline-cache-write", "allow-offline-cache-read",
                                                           "allow-offline-cache-wipe"}}));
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
            WebKitUserContentManager* content = bench::content_of(window);
            const std::pair<const char*, GCallback> handlers[] = {
                {"benchecho", G_CALLBACK(on_echo)},
                {"benchbare", G_CALLBACK(on_bare_post)},
                {"benchreply", G_CALLBACK(on_bare_reply)},
                {"benchmark", G_CALLBACK(on_mark)},
                {"benchcache", G_CALLBACK(on_cache_alone)},
                {"benchwrite", G_CALLBACK(on_write_alone)},
            };
            for (const auto& [name, callback] : handlers)
                bench::add_reply_handler(content, name, callback, &bench);
            bench::watch_arrivals(on_emission, &bench);
            return ok();
        });
    if (!bench::run_on_gtk(builder, std::move(context)))
        return 1;
    auto result = nlohmann::json::parse(bench.result.empty() ? title : bench.result, nullptr, false);
    if (!result.is_object() || result.contains("error")) {
        std::fprintf(stderr, "the page failed: %s\n", title.c_str());
        return 1;
    }

    // Single round trips: the gaps between one call's arrival and the next
    // within a block of calls of one side (a message of another kind ends a
    // block), all blocks of a label together.
    auto gaps_of = [&](const std::string& label, const char* handler) {
        const GQuark quark = g_quark_from_string(handler);
        std::vector<double> gaps;
        for (std::size_t i = 1; i < bench.arrivals.size(); ++i) {
            const auto& arrival = bench.arrivals[i];
            const auto& before = bench.arrivals[i - 1];
            if (arrival.label == label && arrival.handler == quark && before.label == label && before.handler == quark)
                gaps.push_back(std::chrono::duration<double, std::micro>(arrival.at - before.at).count());
        }
        return gaps;
    };
    auto mean_of = [](const std::vector<double>& all) {
        double sum = 0;
        for (double v : all)
            sum += v;
        return sum / static_cast<double>(all.size());
    };
    auto p99_of = [](std::vector<double> all) {
        std::sort(all.begin(), all.end());
        return all[std::min(all.size() - 1, all.size() * 99 / 100)];
    };
    auto spread = [](std::vector<double> ratios) {
        std::sort(ratios.begin(), ratios.end());
        return fmt::format("{:.2f} / {:.2f} / {:.2f}", ratios.front(), ratios[ratios.size() / 2], ratios.back());
    };
    auto print_document = [&] {
        const auto saves = samples(result, "document", "a");
        const auto posts = samples(result, "document", "b");
        const double write_alone = median_of(result.at("writeAlone").get<std::vector<double>>());
        std::vector<double> ratios;
        for (std::size_t r = 0; r < std::min(saves.size(), posts.size()); ++r)
            ratios.push_back(saves[r] / (posts[r] + write_alone));
        fmt::print("  {:<44} {:9.2f} ms  against {:<34} {:9.2f} ms  ratio min / median / max {} (goal: at most 1.3){}\n",
                   "saveDownload of 100 MiB", median_of(saves),
                   fmt::format("bare post {:.1f} + write alone {:.1f}", median_of(posts), write_alone),
                   median_of(posts) + write_alone, spread(ratios), median_of(ratios) <= 1.3 ? "" : "  NOT REACHED");
    };
    if (document_only) {
        fmt::print("a 100 MiB document, medians:\n");
        print_document();
        fmt::print("longest busy stretch of the main thread (1 ms timer): saveDownload {:.1f} ms, the bare post {:.1f} ms\n",
                   bench.busiest_ms["document:a"], bench.busiest_ms["document:b"]);
        return 0;
    }
    {
        std::vector<double> mean_ratios, p99_ratios, command_means, bare_means, command_p99s, bare_p99s;
        std::size_t calls = 0;
        for (int r = 0;; ++r) {
            const auto commands = gaps_of(fmt::format("single:{}:a", r), framework::ipc_handler_name.data());
            const auto bare = gaps_of(fmt::format("single:{}:b", r), "benchecho");
            if (commands.empty() || bare.empty())
                break;
            calls = commands.size();
            command_means.push_back(mean_of(commands));
            bare_means.push_back(mean_of(bare));
            command_p99s.push_back(p99_of(commands));
            bare_p99s.push_back(p99_of(bare));
            mean_ratios.push_back(command_means.back() / bare_means.back());
            p99_ratios.push_back(command_p99s.back() / bare_p99s.back());
        }
        if (mean_ratios.empty()) {
            std::fprintf(stderr, "no single round trips were seen\n");
            return 1;
        }
        fmt::print("a cheap command (open_external refused in place) against a bare round trip, {} pairs of {} timed "
                   "calls a side, in alternating blocks of ten:\n",
                   mean_ratios.size(), calls);
        fmt::print("  mean {:.1f} us against {:.1f} us (medians), ratio min / median / max {} (goal: at most 1.2){}\n",
                   median_of(command_means), median_of(bare_means), spread(mean_ratios),
                   median_of(mean_ratios) <= 1.2 ? "" : "  NOT REACHED");
        fmt::print("  p99  {:.1f} us against {:.1f} us (medians), ratio min / median / max {} (goal: at most 1.5){}\n",
                   median_of(command_p99s), median_of(bare_p99s), spread(p99_ratios),
                   median_of(p99_ratios) <= 1.5 ? "" : "  NOT REACHED");
    }
    if (quick_only) {
        fmt::print("open_external {:.1f} us, setBadge {:.1f} us, bare round trip {:.1f} us (batch means)\n",
                   median_of(samples(result, "open", "a")) * 1000, median_of(samples(result, "badge", "a")) * 1000,
                   median_of(samples(result, "badge", "b")) * 1000);
        return 0;
    }
    // The native side's own share of a 4 MiB argument: the envelope read on
    // the main thread, the argument's text found in the task.
    std::vector<double> envelope_ms, argument_ms;
    const std::string secret(64, 'a');
    const std::string message = secret + R"({"id":1,"cmd":"offline_cache_write","args":{"cache":)" + bench.text + "}}";
    for (int i = 0; i < 7; ++i) {
        auto start = Clock::now();
        auto read = framework::read_bridge_message(message, secret);
        envelope_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!read)
            return 1;
        framework::Invocation call{.command = read->command, .body = std::move(read->body)};
        start = Clock::now();
        auto taken = framework::take_arg_text(call, "cache");
        argument_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!taken)
            return 1;
    }
    cache->member_signed_in(std::nullopt);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);

    fmt::print("page commands against their anchors ({} bytes of JSON for the large ones), medians:\n",
               bench.text.size());
    auto figure = [&](std::string_view name, std::string_view what, std::string_view anchor, double a, double b,
                      double goal, std::string_view unit, double added = 0) {
        const double scale = unit == "us" ? 1000 : 1;
        // The rounds of a large call alternate its two sides: pairs.
        std::string pairs;
        if (unit == "ms") {
            const auto as = samples(result, name, "a");
            const auto bs = samples(result, name, "b");
            std::vector<double> ratios;
            for (std::size_t r = 0; r < std::min(as.size(), bs.size()); ++r)
                ratios.push_back(as[r] / (bs[r] + added));
            pairs = fmt::format(", per pair {}", spread(ratios));
        }
        fmt::print("  {:<44} {:9.2f} {}  against {:<34} {:9.2f} {}  ratio {:5.2f}{} (goal: at most {}){}\n", what,
                   a * scale, unit, anchor, b * scale, unit, a / b, pairs, goal, a / b <= goal ? "" : "  NOT REACHED");
    };
    figure("open", "open_external, call to resolution", "a bare round trip", median_of(samples(result, "open", "a")),
           median_of(samples(result, "open", "b")), 2, "us");
    figure("badge", "setBadge with the count it shows", "a bare round trip", median_of(samples(result, "badge", "a")),
           median_of(samples(result, "badge", "b")), 1.2, "us");
    figure("badgeCommand", "setBadge with the count it shows", "open_external through the bridge",
           median_of(samples(result, "badgeCommand", "a")), median_of(samples(result, "badgeCommand", "b")), 1.2, "us");
    figure("argument", "4 MiB argument, page to native", "the bare post",
           median_of(samples(result, "argument", "a")), median_of(samples(result, "argument", "b")), 1.1, "ms");
    figure("reply", "4 MiB reply (offlineCache.read), to the page", "the bare reply",
           median_of(samples(result, "reply", "a")), median_of(samples(result, "reply", "b")), 1.3, "ms");
    const double bare_post = median_of(samples(result, "write", "b"));
    const double alone = median_of(result.at("cacheAlone").get<std::vector<double>>());
    figure("write", "4 MiB cache write through the bridge",
           fmt::format("bare post {:.1f} + cache alone {:.1f}", bare_post, alone),
           median_of(samples(result, "write", "a")), bare_post + alone, 1.3, "ms", alone);
    print_document();
    fmt::print("  parts: the envelope read (main thread) {:.2f} ms, the argument's text found (task) {:.2f} ms, "
               "the cache alone {:.2f} ms\n",
               median_of(envelope_ms), median_of(argument_ms), alone);
    fmt::print("longest busy stretch of the main thread (1 ms timer):\n");
    for (const auto& [label, name] : std::vector<std::pair<std::string, std::string>>{
             {"argument:a", "4 MiB argument, refused write"},
             {"write:a", "4 MiB cache write"},
             {"reply:a", "4 MiB cache read"},
             {"document:a", "saveDownload of 100 MiB"},
             {"document:b", "bare post of 100 MiB as base64 (the engine's share)"},
             {"argument:b", "bare post of 4 MiB (the engine's share)"},
             {"reply:b", "bare reply of 4 MiB (the engine's share)"}})
        fmt::print("  {:<44} {:6.1f} ms\n", name, bench.busiest_ms[label]);
    return 0;
}
