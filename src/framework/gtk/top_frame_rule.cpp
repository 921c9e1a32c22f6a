#include "framework/gtk/top_frame_rule.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/log.h"

namespace zelmar::framework::gtk {

namespace {

constexpr std::string_view log_target = "zelmar_desktop::framework";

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

// A name the store takes for a file of its own.
std::string store_identifier(std::string_view origin)
{
    std::string out = "top-frame-";
    for (char c : origin)
        out += ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ? c : '_';
    return out;
}

}  // namespace

struct TopFrameRules::Rule {
    WebKitUserContentFilter* filter = nullptr;
    bool done = false;
    std::vector<std::function<void(WebKitUserContentFilter*)>> waiting;

    ~Rule()
    {
        if (filter)
            webkit_user_content_filter_unref(filter);
    }
};

std::string top_frame_rule_source(std::string_view origin)
{
    return fmt::format(
        R"([{{"trigger":{{"url-filter":"^https?:","resource-type":["document"],"load-context":["top-frame"]}},)"
        R"("action":{{"type":"block"}}}},)"
        R"({{"trigger":{{"url-filter":{},"resource-type":["document"],"load-context":["top-frame"]}},)"
        R"("action":{{"type":"ignore-previous-rules"}}}}])",
        json::quoted("^" + literal_pattern(origin) + "/"));
}

TopFrameRules::TopFrameRules(const std::filesystem::path& folder)
    : m_store(webkit_user_content_filter_store_new(folder.c_str()))
{
}

TopFrameRules::~TopFrameRules()
{
    // A compile still under way ends into its rule, which it keeps alive.
    g_object_unref(m_store);
}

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
    std::string source = top_frame_rule_source(origin);
    GBytes* bytes = g_bytes_new(source.data(), source.size());
    webkit_user_content_filter_store_save(
        m_store, store_identifier(origin).c_str(), bytes, nullptr,
        [](GObject* store, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Rule>> held(static_cast<std::shared_ptr<Rule>*>(data));
            auto& rule = **held;
            GError* error = nullptr;
            rule.filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result,
                                                                       &error);
            if (!rule.filter) {
                log::info(log_target, "top-frame rule not made: {}", error ? error->message : "no reason given");
                g_clear_error(&error);
            }
            rule.done = true;
            for (auto& ready : std::exchange(rule.waiting, {}))
                ready(rule.filter);
        },
        new std::shared_ptr<Rule>(rule));
    g_bytes_unref(bytes);
}

}  // namespace zelmar::framework::gtk
