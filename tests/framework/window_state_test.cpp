/*
 * Tests the WindowState plug-in across simulated program runs. Each ProgramRun builds an app on a
 * headless backend with the given monitor areas; one run changes windows and ends, and the next
 * run on the same file checks what was restored before the window shows. Other tests write the
 * file directly to check fitting to monitors, rejection of broken or blocking files, and parse and
 * text conversion on their own. A last test checks that a failed save reports an error.
 */
#include "framework/window_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/fifo.h"
#include "fakes/temp_folder.h"
#include "framework/headless/headless_backend.h"

namespace zelmar::framework {
namespace {

using zelmar::testing::TempFolder;
using zelmar::testing::read_file;
using zelmar::testing::write_file;

// One run of the program: an app with the window-state plug-in for "main".
struct ProgramRun {
    explicit ProgramRun(const std::filesystem::path& file, std::vector<Rect> monitors = {})
    {
        // Monitors are set on the backend before build, so they are in place when windows are
        // restored. The default is an empty list.
        backend->monitor_areas = std::move(monitors);
        Context context;
        context.identifier = "be.zelmar.desktop";
        auto built = AppBuilder()
                         .plugin(std::make_shared<WindowState>(WindowStateOptions{
                             .filter = [](std::string_view label) { return label == "main"; }, .file = file}))
                         .build(backend, std::move(context));
        EXPECT_TRUE(built) << built.error().text;
        app.emplace(std::move(*built));
    }
    headless::HeadlessWindow* open(std::string label)
    {
        // Every window is made at 1280x820 at 0,0, so any other size or place after opening comes
        // from a restore.
        EXPECT_TRUE(app->create_window({.label = label, .inner_size = {1280, 820}, .position = Position{0, 0}}));
        return backend->window(label);
    }
    std::shared_ptr<headless::HeadlessBackend> backend = std::make_shared<headless::HeadlessBackend>();
    std::optional<App> app;
};

TEST(WindowState, RoundTripForTheFollowedWindowsOnly)
{
    TempFolder folder;
    // The file sits in folders that do not exist yet, so saving has to create them.
    auto file = folder / "config/be.zelmar.desktop/.window-state.json";
    {
        ProgramRun run(file);
        auto* main = run.open("main");
        auto* extra = run.open("w1");
        main->resized({1000, 700});
        main->moved({40, 30});
        extra->resized({500, 500});
        run.app->exit(0);
    }
    auto saved = Json::parse(read_file(file));
    // w1 was resized too, but the saved object holds only main, with its last size and place.
    EXPECT_EQ(saved, (Json{{"main", {{"width", 1000}, {"height", 700}, {"x", 40}, {"y", 30}, {"maximized", false}}}}));

    ProgramRun next(file);
    auto* main = next.open("main");
    EXPECT_EQ(main->size, (Size{1000, 700}));
    EXPECT_EQ(main->window_position, (Position{40, 30}));
    EXPECT_FALSE(main->maximized);
    auto* extra = next.open("w1");
    EXPECT_EQ(extra->size, (Size{1280, 820})) << "a window the filter leaves out is not restored";
    // Restored before it is first shown.
    auto first_show = std::find(main->calls.begin(), main->calls.end(), "show");
    auto resize = std::find(main->calls.begin(), main->calls.end(), "set_inner_size");
    // set_inner_size must appear in the call log before the first show.
    EXPECT_LT(resize, first_show);
}

TEST(WindowState, MaximisedKeepsTheSizeToGoBackTo)
{
    TempFolder folder;
    auto file = folder / ".window-state.json";
    {
        ProgramRun run(file);
        auto* main = run.open("main");
        // 900x600 is recorded before maximising, and the 1920x1080 resize while maximised is not
        // kept as the size. The next run therefore opens at 900x600, maximised.
        main->resized({900, 600});
        main->maximized = true;
        main->resized({1920, 1080});
        // Closing the window ends this run instead of an app exit.
        main->request_close();
    }
    ProgramRun next(file);
    auto* main = next.open("main");
    EXPECT_EQ(main->size, (Size{900, 600}));
    EXPECT_TRUE(main->maximized);
}

TEST(WindowState, FirstRecordedWhileMaximisedKeepsItsState)
{
    // Maximised before its size or place ever changed: by the user at once, or
    // by the window manager; the run ends by closing it or by quitting.
    struct Case {
        std::string_view scene;
        bool resized_when_maximised;
        bool closed;
    };
    const Case cases[] = {
        {"maximised, then closed", true, true},
        {"maximised, then the program quits", true, false},
        {"maximised without an event, then the program quits", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scene);
        // Each case has its own folder and file, so nothing carries from one case to the next.
        TempFolder folder;
        auto file = folder / ".window-state.json";
        {
            ProgramRun run(file);
            auto* main = run.open("main");
            main->maximized = true;
            if (c.resized_when_maximised)
                main->resized({1920, 1080});
            if (c.closed)
                main->request_close();
            else
                run.app->exit(0);
        }
        ProgramRun next(file);
        auto* main = next.open("main");
        EXPECT_TRUE(main->maximized) << read_file(file);
        // No size was recorded before maximising, so only the maximised flag is restored.
        EXPECT_EQ(main->size, (Size{1280, 820})) << "the size it was made with, to go back to";
    }
}

TEST(WindowState, PositionOnNoMonitorIsNotRestored)
{
    TempFolder folder;
    auto file = folder / ".window-state.json";
    // x=3000 lies beyond the only monitor, which spans 0 to 1920. The size is restored, but the
    // window keeps its creation position 0,0.
    write_file(file, R"({"main":{"width":800,"height":600,"x":3000,"y":100,"maximized":false}})");
    ProgramRun run(file, {Rect{{0, 0}, {1920, 1080}}});
    auto* main = run.open("main");
    EXPECT_EQ(main->size, (Size{800, 600}));
    EXPECT_EQ(main->window_position, (Position{0, 0}));

    // A second monitor spanning 1920 to 3840 holds x=3000, so the same file now restores the
    // position too.
    ProgramRun second_monitor(file, {Rect{{0, 0}, {1920, 1080}}, Rect{{1920, 0}, {1920, 1080}}});
    EXPECT_EQ(second_monitor.open("main")->window_position, (Position{3000, 100}));
}

TEST(WindowState, ASizeBeyondItsMonitorIsReducedToTheWorkArea)
{
    TempFolder folder;
    auto file = folder / ".window-state.json";
    struct Case {
        std::string_view saved;
        Size want;
    };
    const Case cases[] = {
        // What a broken save left behind: the page process died at every start.
        {R"({"main":{"width":32000,"height":32000,"x":0,"y":0,"maximized":false}})", {1920, 1040}},
        {R"({"main":{"width":800,"height":32000,"x":100,"y":0,"maximized":false}})", {800, 1040}},
        // On the second monitor: its own work area.
        {R"({"main":{"width":5000,"height":900,"x":2000,"y":10,"maximized":false}})", {1280, 900}},
        // On no monitor any more: the first one's.
        {R"({"main":{"width":5000,"height":5000,"x":9000,"y":9000,"maximized":false}})", {1920, 1040}},
        {R"({"main":{"width":1000,"height":700,"x":40,"y":30,"maximized":false}})", {1000, 700}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        write_file(file, std::string(c.saved));
        // Work areas: the first is 1920x1040 from y 40, the second 1280x1024 from x 1920. For
        // example, 5000x900 at x 2000 lies on the second, so the width is capped at 1280 and the
        // height of 900 fits. A window at 9000,9000 is on no monitor and gets the first one's
        // limits.
        ProgramRun run(file, {Rect{{0, 40}, {1920, 1040}}, Rect{{1920, 0}, {1280, 1024}}});
        EXPECT_EQ(run.open("main")->size, c.want);
    }
}

TEST(WindowState, UnreadableFileRestoresNothingAndIsReplaced)
{
    TempFolder folder;
    auto file = folder / ".window-state.json";
    // Each text fails another way: not JSON, not an object, a width that is not a number, a zero
    // width. Each restores nothing, and save then rewrites the file with a proper main entry.
    for (std::string text : {"not json", "[1,2]", R"({"main":{"width":"wide"}})", R"({"main":{"width":0,"height":5,"x":0,"y":0}})"}) {
        SCOPED_TRACE(text);
        write_file(file, text);
        ProgramRun run(file);
        auto* main = run.open("main");
        EXPECT_EQ(main->size, (Size{1280, 820}));
        ASSERT_TRUE(run.app->state<WindowState>()->save());
        EXPECT_TRUE(Json::parse(read_file(file))["main"].is_object());
    }
}

TEST(WindowState, AFifoInPlaceOfTheFileRestoresNothingAtOnce)
{
    TempFolder folder;
    auto file = folder / ".window-state.json";
    ASSERT_TRUE(zelmar::testing::make_fifo(file));
    // A result is required, so the run must finish while the FIFO has no writer. The creation size
    // shows nothing was restored.
    auto size = zelmar::testing::unless_it_waits_on(file, [&] {
        ProgramRun run(file);
        return run.open("main")->size;
    });
    ASSERT_TRUE(size) << "the start waits on the FIFO";
    EXPECT_EQ(*size, (Size{1280, 820}));
}

TEST(WindowState, FileTextLeavesOutEntriesThatAreNotWindows)
{
    struct Case { std::string_view text, want; };
    // An entry with only a width is dropped while main stays, and a missing maximized reads as
    // false. Coordinates up to 1000000 in size are kept; 1000001, a value past 64 bits, a fraction
    // or an array drop the entry. Text that is no object, or broken, is an error.
    const Case cases[] = {
        {R"({"main":{"width":800,"height":600,"x":-20,"y":30,"maximized":true},"w1":{"width":1}})",
         "main 800x600 at -20,30 maximized"},
        {R"({"main":{"width":800,"height":600,"x":1000000,"y":-1000000}})", "main 800x600 at 1000000,-1000000"},
        {R"({"main":{"width":800,"height":600,"x":1000001,"y":0}})", ""},
        // Beyond the signed 64-bit range: no wrap to a small number.
        {R"({"main":{"width":800,"height":600,"x":18446744073709551615,"y":0}})", ""},
        {R"({"main":{"width":800,"height":600,"x":1.5,"y":0}})", ""},
        {R"({"main":[800,600,0,0]})", ""},
        {"[]", "error: not a JSON object"},
        {"{", "error: not a JSON object"},
    };
    for (auto [text, want] : cases) {
        SCOPED_TRACE(text);
        auto windows = parse_window_state(text);
        std::string got = windows ? "" : "error: " + windows.error().text;
        for (const auto& [label, saved] : windows.value_or(SavedWindows{}))
            got += fmt::format("{} {}x{} at {},{}{}", label, saved.size.width, saved.size.height, saved.position.x,
                               saved.position.y, saved.maximized ? " maximized" : "");
        EXPECT_EQ(got, want);
        if (windows) {
            // Writing the windows back to text and parsing again gives the same values, so the
            // text form keeps every field parse reads.
            EXPECT_EQ(parse_window_state(window_state_text(*windows)).value(), *windows);
        }
    }
}

TEST(WindowState, SaveFailureIsAnError)
{
    TempFolder folder;
    write_file(folder / "blocked", "");
    // "blocked" is a plain file, so the save path runs through a file as if it were a folder and
    // cannot be made.
    ProgramRun run(folder / "blocked/.window-state.json");
    run.open("main");
    EXPECT_FALSE(run.app->state<WindowState>()->save());
}

}  // namespace
}  // namespace zelmar::framework
