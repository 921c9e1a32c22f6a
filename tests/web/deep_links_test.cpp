/*
 * Checks how deep links are handled. A payload is a JSON array of addresses. The social sign-in
 * return link has its query read into a small JSON record. The main window is shown, restored and
 * focused, and the record is then sent as a page event to every window. Any other link is only
 * logged by host and path, so query values never reach the log.
 */
#include "links/deep_links.h"

#include <gtest/gtest.h>

#include "bridge/page_events.h"
#include "fakes/recording_logger.h"
#include "fakes/web_app.h"
#include "framework/deep_link.h"

namespace zelmar::links {
namespace {

using testing::WebApp;

// Gives the record's JSON for a link, or a fixed marker when the link is not the sign-in return.
std::string social_detail(std::string_view link)
{
    auto url = Url::parse(link);
    EXPECT_TRUE(url) << link;
    auto value = social_sign_in_return(*url);
    return value ? social_sign_in_json(*value) : "(not the social sign-in return)";
}

TEST(SocialSignInReturn, ReadsTheQuery)
{
    // Only the scheme, host and path exactly as written qualify: no trailing slash, no other case,
    // and the "//" form is required. Only the keys code, provider and socialError are read,
    // case-sensitively. The first of a repeated key wins. '+' and percent escapes decode before
    // JSON escaping. A bare key gives an empty value, and the fragment is ignored.
    struct Case { std::string_view link, want; };
    const Case cases[] = {
        {"be.zelmar.desktop://auth/social?code=abc&provider=xyz", R"({"code":"abc","provider":"xyz"})"},
        // The record's order, whatever the query's.
        {"be.zelmar.desktop://auth/social?provider=xyz&socialError=denied&code=abc",
         R"({"code":"abc","provider":"xyz","socialError":"denied"})"},
        {"be.zelmar.desktop://auth/social?code=first&code=second", R"({"code":"first"})"},
        {"be.zelmar.desktop://auth/social?provider=a+b", R"({"provider":"a b"})"},
        {"be.zelmar.desktop://auth/social?code=%C3%A9%22%5C%0A", R"({"code":"é\"\\\n"})"},
        {"be.zelmar.desktop://auth/social?socialError=access_denied", R"({"socialError":"access_denied"})"},
        {"be.zelmar.desktop://auth/social", "{}"},
        {"be.zelmar.desktop://auth/social?", "{}"},
        {"be.zelmar.desktop://auth/social?state=1&Code=x&social_error=y", "{}"},
        {"be.zelmar.desktop://auth/social?code", R"({"code":""})"},
        {"be.zelmar.desktop://auth/social#code=abc", "{}"},
        {"be.zelmar.desktop://auth/other?code=abc", "(not the social sign-in return)"},
        {"be.zelmar.desktop://auth/social/?code=abc", "(not the social sign-in return)"},
        {"be.zelmar.desktop://Auth/social?code=abc", "(not the social sign-in return)"},
        {"be.zelmar.desktop:auth/social?code=abc", "(not the social sign-in return)"},
        {"https://auth/social?code=abc", "(not the social sign-in return)"},
    };
    for (auto [link, want] : cases) {
        SCOPED_TRACE(link);
        EXPECT_EQ(social_detail(link), want);
    }
}

class DeepLinkTest : public ::testing::Test {
protected:
    // Opens a second window so delivery to more than one can be seen, and hides, minimizes and
    // unfocuses main so showing it is observable. It then clears scripts, calls and logs left by
    // startup.
    void SetUp() override
    {
        ASSERT_TRUE(windows::open_extra_window(w.app(), *Url::parse("https://app.zelmar.be/agenda")));
        w.backend().run_pending();
        w.main->visible = false;
        w.main->minimized = true;
        w.main->focused = false;
        for (auto& label : w.backend().window_labels()) {
            w.backend().window(label)->scripts.clear();
            w.backend().window(label)->calls.clear();
        }
        testing::recording_logger().take();
    }

    // What every window was sent.
    std::vector<std::vector<std::string>> sent()
    {
        // Delivery to windows is queued, so pending work runs before the scripts are read.
        w.backend().run_pending();
        std::vector<std::vector<std::string>> out;
        for (auto& label : w.backend().window_labels())
            out.push_back(w.backend().window(label)->scripts);
        return out;
    }

    std::vector<std::string> messages() { return testing::take_messages("zelmar_desktop::links"); }

    WebApp w;
};

TEST_F(DeepLinkTest, SocialSignInShowsMainThenTellsEveryWindow)
{
    on_deep_link_event(w.app(), R"(["be.zelmar.desktop://auth/social?code=abc&provider=xyz"])");
    auto script = bridge::page_event_script(bridge::PageEvent::Social, R"({"code":"abc","provider":"xyz"})");
    // Both windows get the identical script.
    EXPECT_EQ(sent(), (std::vector<std::vector<std::string>>{{script}, {script}}));
    EXPECT_EQ(messages(), std::vector<std::string>{"social sign-in returned"}) << "the values are not logged";
    EXPECT_TRUE(w.main->visible);
    EXPECT_FALSE(w.main->minimized);
    EXPECT_TRUE(w.main->focused);
    // Shown, restored and focused before the event was evaluated.
    EXPECT_EQ(w.main->calls, (std::vector<std::string>{"show", "unminimize", "set_focus", "eval"}));
}

// Queries are dropped from the log line; a link without host and path logs its opaque part.
TEST_F(DeepLinkTest, OtherLinksAreLoggedWithHostAndPathOnly)
{
    on_deep_link_event(w.app(), R"(["be.zelmar.desktop://auth/other?code=secret"])");
    on_deep_link_event(w.app(), R"(["https://evil.example/path?token=secret"])");
    on_deep_link_event(w.app(), R"(["be.zelmar.desktop:opaque"])");
    EXPECT_EQ(messages(), (std::vector<std::string>{"zelmar link ignored: auth/other",
                                                    "zelmar link ignored: evil.example/path",
                                                    "zelmar link ignored: opaque"}));
    EXPECT_EQ(sent(), (std::vector<std::vector<std::string>>{{}, {}}));
    EXPECT_FALSE(w.main->visible) << "no window is shown";
}

// An array of strings that all parse as addresses is handled entry by entry, after trimming
// surrounding whitespace. Any bad entry, a non-array, broken JSON or an empty payload handles
// nothing, not even the valid entries. The count is read from both the log and the first window's
// scripts.
TEST_F(DeepLinkTest, PayloadsAreTakenWholeOrNotAtAll)
{
    struct Case { std::string_view payload; int handled; };
    const Case cases[] = {
        {R"(["be.zelmar.desktop://auth/social?code=1", "be.zelmar.desktop://auth/social?code=2"])", 2},
        {R"([" \t be.zelmar.desktop://auth/social?code=1\r\n"])", 1},
        {R"([])", 0},
        {R"(["be.zelmar.desktop://auth/social?code=1", "not a url"])", 0},
        {R"(["be.zelmar.desktop://auth/social?code=1", 7])", 0},
        {R"("be.zelmar.desktop://auth/social?code=1")", 0},
        {R"({"url":"be.zelmar.desktop://auth/social?code=1"})", 0},
        {R"(["be.zelmar.desktop://auth/social?code=1")", 0},
        {"", 0},
    };
    for (auto [payload, handled] : cases) {
        SCOPED_TRACE(payload);
        on_deep_link_event(w.app(), std::string(payload));
        EXPECT_EQ(static_cast<int>(messages().size()), handled);
        auto scripts = sent();
        EXPECT_EQ(static_cast<int>(scripts[0].size()), handled);
        // Clears scripts between cases so each count starts from zero.
        for (auto& label : w.backend().window_labels())
            w.backend().window(label)->scripts.clear();
    }
}

TEST_F(DeepLinkTest, ArriveThroughTheFrameworkEvent)
{
    // The listener copies the app handle rather than referring to the fixture.
    w.app().listen(std::string(framework::deep_link_event),
                   [app = w.app()](const std::string& payload) { on_deep_link_event(app, payload); });
    w.app().emit(framework::deep_link_event, R"(["be.zelmar.desktop://auth/social?socialError=x"])");
    auto script = bridge::page_event_script(bridge::PageEvent::Social, R"({"socialError":"x"})");
    EXPECT_EQ(sent(), (std::vector<std::vector<std::string>>{{script}, {script}}));
}

}  // namespace
}  // namespace zelmar::links
