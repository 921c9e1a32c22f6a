#include "framework/gtk/top_frame_rule.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/unique_fd.h"

namespace zelmar::framework::gtk {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "zelmar_desktop::framework";
constexpr std::string_view identifier_prefix = "top-frame-";

// The rule's regular expressions know few characters as plain: every other
// one is written escaped.
std::string literal_pattern(std::string_view text)
{
    std::string out;
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                           c == '/' || c == '-';
        if (!plain)
            out += '\\';
        out += c;
    }
    return out;
}

std::string error_text(const GError* error)
{
    return error ? error->message : "no reason given";
}

// Whether the engine can put a compiled rule into folder. It compiles into a
// file of the system's temporary folder and then moves that file into its
// store; where the move fails (a read-only or full disk, a file in place of
// the folder) it reports "Unspecified error during compile" and leaves its
// file in the temporary folder. A file with no name is written here instead,
// which goes when it is closed, whatever happens.
Status takes_a_rule(const fs::path& folder)
{
    // More than a compiled rule of one origin takes (about half a kilobyte).
    constexpr std::size_t room = 4096;
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        // A file system without nameless files: a named one, gone at once.
        std::string name = (folder / ".room-XXXXXX").string();
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(name.c_str());
    }
    if (fd < 0)
        return fail(errno_text(errno));
    UniqueFd held(fd);
    TRY_STATUS(write_all(held.get(), std::string(room, '\0')));
    return held.close();
}

}  // namespace

struct TopFrameRules::Stores {
    // The store that keeps rules across runs, in `folder`; null without one.
    std::optional<fs::path> folder;
    WebKitUserContentFilterStore* kept = nullptr;
    fs::path scratch_parent;
    // The identifiers of this run's rules: every other one of ours in the
    // store is an earlier run's, of a source no longer used.
    std::set<std::string> in_use;

    ~Stores()
    {
        if (kept)
            g_object_unref(kept);
    }
};

struct TopFrameRules::Rule {
    std::string source;
    std::string identifier;
    WebKitUserContentFilter* filter = nullptr;
    bool done = false;
    std::vector<std::function<void(WebKitUserContentFilter*)>> waiting;

    ~Rule()
    {
        if (filter)
            webkit_user_content_filter_unref(filter);
    }

    // Takes the engine's reference.
    void finish(WebKitUserContentFilter* made)
    {
        filter = made;
        done = true;
        for (auto& ready : std::exchange(waiting, {}))
            ready(filter);
    }
};

namespace {

using Rule = TopFrameRules::Rule;
using Stores = TopFrameRules::Stores;

// One rule on its way, handed through the engine's calls.
struct Job {
    std::shared_ptr<Stores> stores;
    std::shared_ptr<Rule> rule;
    // The private folder it is compiled in for this run only, and its store.
    fs::path scratch;
    WebKitUserContentFilterStore* scratch_store = nullptr;

    ~Job()
    {
        if (scratch_store)
            g_object_unref(scratch_store);
    }
};

Job* job_of(gpointer data)
{
    return static_cast<Job*>(data);
}

void compile_for_the_run(std::unique_ptr<Job> job);

// Removes the rules of ours that the store kept for sources no longer used.
void forget_stale_rules(const std::shared_ptr<Stores>& stores)
{
    webkit_user_content_filter_store_fetch_identifiers(
        stores->kept, nullptr,
        [](GObject* store, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Stores>> held(static_cast<std::shared_ptr<Stores>*>(data));
            gchar** identifiers =
                webkit_user_content_filter_store_fetch_identifiers_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result);
            for (gchar** at = identifiers; at && *at; ++at) {
                std::string identifier = *at;
                if (!identifier.starts_with(identifier_prefix) || (*held)->in_use.contains(identifier))
                    continue;
                webkit_user_content_filter_store_remove(
                    WEBKIT_USER_CONTENT_FILTER_STORE(store), identifier.c_str(), nullptr,
                    [](GObject* store, GAsyncResult* result, gpointer) {
                        GError* error = nullptr;
                        if (!webkit_user_content_filter_store_remove_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store),
                                                                            result, &error))
                            log::info(log_target, "stale top-frame rule not removed: {}", error_text(error));
                        g_clear_error(&error);
                    },
                    nullptr);
            }
            g_strfreev(identifiers);
        },
        new std::shared_ptr<Stores>(stores));
}

// Hands the job to the engine, which compiles its rule into store and gives
// the job back to done with the outcome.
void compile_into(WebKitUserContentFilterStore* store, std::unique_ptr<Job> job, GAsyncReadyCallback done)
{
    const Rule& rule = *job->rule;
    GBytes* source = g_bytes_new(rule.source.data(), rule.source.size());
    const std::string identifier = rule.identifier;
    webkit_user_content_filter_store_save(store, identifier.c_str(), source, nullptr, done, job.release());
    g_bytes_unref(source);
}

void compile_into_store(std::unique_ptr<Job> job)
{
    const auto& stores = *job->stores;
    if (auto room = takes_a_rule(*stores.folder); !room) {
        log::warn(log_target, "top-frame rule not kept in {}: {}", stores.folder->string(), room.error().text);
        compile_for_the_run(std::move(job));
        return;
    }
    compile_into(stores.kept, std::move(job), [](GObject* store, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(job_of(data));
        GError* error = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
        if (!filter) {
            log::warn(log_target, "top-frame rule not kept in {}: {}", job->stores->folder->string(), error_text(error));
            g_clear_error(&error);
            compile_for_the_run(std::move(job));
            return;
        }
        log::info(log_target, "top-frame rule compiled and kept in {}", job->stores->folder->string());
        forget_stale_rules(job->stores);
        job->rule->finish(filter);
    });
}

// Compiles the rule in a private folder made for it, and removes the folder
// once the rule is made: the engine holds a made rule in memory and hands it
// to every page process from there, later ones too.
void compile_for_the_run(std::unique_ptr<Job> job)
{
    std::string name = (job->stores->scratch_parent / "content-rules-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
        log::warn(log_target, "top-frame rule not made: {}: {}", name, errno_text(errno));
        job->rule->finish(nullptr);
        return;
    }
    job->scratch = name;
    job->scratch_store = webkit_user_content_filter_store_new(name.c_str());
    WebKitUserContentFilterStore* store = job->scratch_store;
    compile_into(store, std::move(job), [](GObject* store, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(job_of(data));
        GError* error = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
        std::error_code not_removed;
        fs::remove_all(job->scratch, not_removed);
        if (not_removed)
            log::warn(log_target, "{} not removed: {}", job->scratch.string(), not_removed.message());
        if (!filter)
            log::warn(log_target, "top-frame rule not made: {}", error_text(error));
        g_clear_error(&error);
        job->rule->finish(filter);
    });
}

void look_up(std::unique_ptr<Job> job)
{
    WebKitUserContentFilterStore* store = job->stores->kept;
    const std::string identifier = job->rule->identifier;
    webkit_user_content_filter_store_load(
        store, identifier.c_str(), nullptr,
        [](GObject* store, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Job> job(job_of(data));
            GError* error = nullptr;
            WebKitUserContentFilter* filter =
                webkit_user_content_filter_store_load_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
            if (filter) {
                job->rule->finish(filter);
                return;
            }
            // Not there is the first run's case; anything else (a rule that
            // an earlier engine kept, a damaged file) is compiled over.
            if (!g_error_matches(error, WEBKIT_USER_CONTENT_FILTER_ERROR, WEBKIT_USER_CONTENT_FILTER_ERROR_NOT_FOUND))
                log::info(log_target, "kept top-frame rule not loaded: {}", error_text(error));
            g_clear_error(&error);
            compile_into_store(std::move(job));
        },
        job.release());
}

}  // namespace

std::string top_frame_rule_source(std::string_view origin)
{
    return fmt::format(
        R"([{{"trigger":{{"url-filter":"^https?:","resource-type":["document"],"load-context":["top-frame"]}},)"
        R"("action":{{"type":"block"}}}},)"
        R"({{"trigger":{{"url-filter":{},"resource-type":["document"],"load-context":["top-frame"]}},)"
        R"("action":{{"type":"ignore-previous-rules"}}}}])",
        json::quoted("^" + literal_pattern(origin) + "/"));
}

std::string top_frame_rule_identifier(std::string_view source)
{
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(source.data()),
                                                source.size());
    std::string identifier = std::string(identifier_prefix) + digest;
    g_free(digest);
    return identifier;
}

TopFrameRules::TopFrameRules(std::optional<std::filesystem::path> store_folder, std::filesystem::path scratch_parent)
    : m_stores(std::make_shared<Stores>())
{
    m_stores->folder = std::move(store_folder);
    if (m_stores->folder)
        m_stores->kept = webkit_user_content_filter_store_new(m_stores->folder->c_str());
    m_stores->scratch_parent = std::move(scratch_parent);
}

// A call still under way ends into its rule and its stores, which it keeps
// alive.
TopFrameRules::~TopFrameRules() = default;

void TopFrameRules::with_rule(const std::string& origin, std::function<void(WebKitUserContentFilter*)> ready)
{
    auto& rule = m_rules[origin];
    if (rule) {
        if (rule->done)
            ready(rule->filter);
        else
            rule->waiting.push_back(std::move(ready));
        return;
    }
    rule = std::make_shared<Rule>();
    rule->waiting.push_back(std::move(ready));
    rule->source = top_frame_rule_source(origin);
    rule->identifier = top_frame_rule_identifier(rule->source);
    m_stores->in_use.insert(rule->identifier);
    auto job = std::make_unique<Job>();
    job->stores = m_stores;
    job->rule = rule;
    if (m_stores->kept)
        look_up(std::move(job));
    else
        compile_for_the_run(std::move(job));
}

}  // namespace zelmar::framework::gtk
