/*
 * Tests the path of a command from a posted page message to its answer. The fixture builds an App
 * over the headless backend with a handler for a few commands and a capability allowing them for
 * one site, then sends calls as the page would through backend->call. Lower-level tests drive
 * read_posted_message and read_bridge_message directly, with test_limit giving per-command size
 * limits. They check that the secret and the size are judged before any parsing, that raw bodies
 * and arguments stay text until a command reads them, that a Responder answers once, and what
 * error texts the argument readers give.
 */
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "fakes/fake_assets.h"
#include "framework/app.h"
#include "framework/args.h"
#include "framework/page_channel.h"
#include "framework/headless/headless_backend.h"

namespace zelmar::framework {
namespace {

using headless::HeadlessBackend;
using headless::PageCall;

// An app with one window "main" on the site, the permission set "site" for
// the commands named, and a handler that knows "echo" and "later".
class InvokeTest : public testing::Test {
protected:
    void SetUp() override
    {
        Context context;
        context.assets = std::make_shared<fakes::FakeAssets>();
        context.manifests = framework_manifests();
        // The app manifest lists the six commands; pair_workstation is absent, so the ACL refuses
        // it. The capability below grants them as allow- permissions, with hyphens for
        // underscores.
        context.manifests.push_back(
            command_manifest(std::string(app_manifest_key), {"echo", "later", "unknown_to_handler", "throws", "task_throws", "pool"}));
        auto built = AppBuilder()
                         .invoke_handler([this](Invocation& call) {
                             handled.push_back(call.command);
                             if (call.command == "echo") {
                                 // Echo answers with the argument object it was given.
                                 call.responder.resolve(std::get<Json>(call.body));
                                 return true;
                             }
                             if (call.command == "later") {
                                 // The responder is copied into the spawned task so it can answer
                                 // after the handler has returned. The JSON text is sent verbatim,
                                 // keeping its key order.
                                 auto responder = call.responder;
                                 call.app().spawn([responder]() mutable { responder.resolve_json(R"({"b":1,"a":2})"); });
                                 return true;
                             }
                             // An exception from the handler becomes the call's error text.
                             if (call.command == "throws")
                                 throw std::runtime_error("the handler broke");
                             if (call.command == "task_throws") {
                                 // spawn_command gives the task the responder; a throw inside it
                                 // becomes "the task failed: " plus the message.
                                 call.app().spawn_command(call.responder, [](Responder&) {
                                     throw std::runtime_error("the disk is gone");
                                 });
                                 return true;
                             }
                             if (call.command == "pool") {
                                 auto app = call.app();
                                 // The app handle is copied into the task, and the blocking job's
                                 // failed Result, joined, becomes a rejection with its text.
                                 app.spawn_command(call.responder, [app](Responder& responder) {
                                     auto job = app.spawn_blocking([]() -> Result<Json> { return fail("invalid_code"); });
                                     responder.answer(join(job));
                                 });
                                 return true;
                             }
                             return false;
                         })
                         .build(backend, std::move(context));
        ASSERT_TRUE(built) << built.error().text;
        app.emplace(std::move(*built));
        ASSERT_TRUE(app->add_capability({.identifier = "site",
                                         .remote_urls = {"https://site.example/*"},
                                         .windows = {"*"},
                                         .permissions = {"core:webview:allow-print", "allow-echo", "allow-later",
                                                         "allow-unknown-to-handler", "allow-throws", "allow-task-throws",
                                                         "allow-pool"}}));
        // The backend's window gives access to the view's print count and its secret.
        auto window = app->create_window({.label = "main", .url = WindowUrl::external("https://site.example/")});
        ASSERT_TRUE(window) << window.error().text;
        view = backend->window("main");
        ASSERT_NE(view, nullptr);
    }

    // Every call is expected to be answered by the time backend->call returns, including those
    // answered from spawned tasks.
    std::shared_ptr<PageCall> call(std::string command, Json args = Json::object(),
                                   headless::InvokeOptions options = {})
    {
        auto result = backend->call("main", std::move(command), std::move(args), std::move(options));
        EXPECT_TRUE(result->done);
        return result;
    }

    std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
    std::optional<App> app;
    headless::HeadlessWindow* view = nullptr;
    std::vector<std::string> handled;
};

TEST_F(InvokeTest, AnswersWithTheCommandsJsonText)
{
    auto echoed = call("echo", {{"code", "ABC"}});
    EXPECT_TRUE(echoed->ok);
    EXPECT_EQ(echoed->text, R"({"code":"ABC"})");

    auto later = call("later");
    EXPECT_TRUE(later->ok);
    // The text is the task's own JSON, not re-serialized.
    EXPECT_EQ(later->text, R"({"b":1,"a":2})") << "the record's own key order";

    // A framework command from the webview plug-in, counted by view->prints.
    auto printed = call("plugin:webview|print");
    EXPECT_TRUE(printed->ok);
    EXPECT_EQ(view->prints, 1);
}

TEST_F(InvokeTest, RefusalsNeverReachTheHandler)
{
    struct Case {
        std::string command, page, want;
    };
    // The first and third calls come from another origin, where even allowed commands are refused;
    // the second is a command no manifest lists.
    const Case cases[] = {
        {"echo", "https://evil.example/", "Command echo not allowed by ACL"},
        {"pair_workstation", "https://site.example/", "Command pair_workstation not allowed by ACL"},
        {"plugin:webview|print", "https://evil.example/", "Command plugin:webview|print not allowed by ACL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.page);
        auto got = call(c.command, Json::object(), {.page_url = c.page});
        EXPECT_FALSE(got->ok);
        EXPECT_EQ(got->error, c.want);
    }
    // Nothing reached the handler and nothing printed, so refusal comes before dispatch.
    EXPECT_TRUE(handled.empty());
    EXPECT_EQ(view->prints, 0);
}

TEST_F(InvokeTest, DeclinedAndThrowingCommands)
{
    // A command the handler declines by returning false.
    EXPECT_EQ(call("unknown_to_handler")->error, "Command unknown_to_handler not found");
    EXPECT_EQ(call("throws")->error, "the handler broke");
    EXPECT_EQ(call("task_throws")->error, "the task failed: the disk is gone");
    EXPECT_EQ(call("pool")->error, "invalid_code");
}

TEST_F(InvokeTest, MessagesWithoutTheSecretAreRefused)
{
    const std::string wrong(view->secret().size(), '0');
    // An empty secret, a wrong one of the right length, and one a character short are all refused
    // the same way.
    for (const std::string& secret : {std::string(), wrong, view->secret().substr(1)}) {
        auto got = call("echo", Json::object(), {.secret = secret});
        EXPECT_EQ(got->error, refused_message_text);
    }
    EXPECT_EQ(call("echo", Json::object(), {.secret = "x", .raw = Bytes{1}})->error, refused_message_text);
    EXPECT_TRUE(handled.empty());
    // post_message sends the text as is, with no secret in front, so it is refused; so is a secret
    // placed inside the JSON.
    EXPECT_EQ(view->post_message("not json")->error, refused_message_text);
    // The secret inside the JSON, as a page that guesses the form would send it.
    EXPECT_EQ(view->post_message(Json{{"secret", view->secret()}, {"cmd", "echo"}}.dump())->error, refused_message_text);
}

// A view's secret, as make_view_secret() makes them.
const std::string secret(64, 'a');

// A posted text read as the program reads it, its body then read whole as a
// command reads it: the argument object as JSON, a raw body decoded.
Result<BridgeMessage> read_whole(std::string text, std::string_view view_secret)
{
    // TRY returns the first error. The argument text is then parsed and a raw body decoded, so the
    // tests can compare whole bodies.
    Utf8PostedText posted(std::move(text));
    auto message = TRY(read_posted_message(posted, view_secret));
    if (const auto* args = std::get_if<ArgsText>(&message.body))
        message.body = TRY(parse_args_text(*args));
    else if (const auto* raw = std::get_if<RawText>(&message.body))
        message.body = TRY(decode_raw_text(*raw));
    return message;
}

TEST(BridgeMessage, TheSecretIsComparedBeforeAnythingIsParsedOrMeasured)
{
    // About 200,000 levels each way, far beyond the 512 allowed, and below that a megabyte-long
    // string; refused_message_text for both shows the secret is checked before the nesting or size
    // is looked at.
    const std::string deep = R"({"cmd":"x","args":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
    const std::string huge = R"({"cmd":"x","args":")" + std::string(1024 * 1024, 'x') + "\"}";
    struct Case {
        std::string name, text, want;
    };
    const Case cases[] = {
        {"no secret", deep, std::string(refused_message_text)},
        {"another secret, deep", std::string(64, 'b') + deep, std::string(refused_message_text)},
        {"another secret, huge", std::string(64, 'b') + huge, std::string(refused_message_text)},
        {"a short secret", "aaaa" + deep, std::string(refused_message_text)},
        {"deep", secret + deep, "the IPC message is nested deeper than 512 levels"},
        {"not JSON", secret + "{\"cmd\":", "the IPC message is not a JSON object"},
        {"no object", secret + "[1]", "the IPC message is not a JSON object"},
        {"no command", secret + R"({"args":{}})", "the IPC message names no command"},
    };
    for (const auto& [name, text, want] : cases) {
        SCOPED_TRACE(name);
        auto message = read_whole(text, secret);
        ASSERT_FALSE(message);
        EXPECT_EQ(message.error().text, want);
    }

    // 512 levels are far beyond any real record, and pass; a bracket inside a
    // string is no level.
    std::string nested = std::string(511, '[') + "\"[[[{\"" + std::string(511, ']');
    auto deepest = read_whole(secret + R"({"cmd":"x","args":)" + nested + "}", secret);
    ASSERT_TRUE(deepest) << deepest.error().text;
    EXPECT_EQ(deepest->command, "x");
}

// Limits as a handler would give them: "small" for a command whose
// arguments are small, "document" for one that takes bytes; a body that
// comes before any command name gets the limit of none.
std::size_t test_limit(std::string_view command)
{
    // "document" may reach 100,000 bytes, the empty name (a body read before any command) 500, and
    // every other command 1000.
    if (command == "document")
        return 100'000;
    if (command.empty())
        return 500;
    return 1000;
}

TEST(BridgeMessage, EachCommandRefusesATextOverItsOwnLimitBeforeReadingIt)
{
    auto with_args = [](std::string_view command, std::string args) {
        return secret + fmt::format(R"({{"id":1,"cmd":"{}","args":{}}})", command, args);
    };
    // 2005 characters of brackets: over the small limit, and not JSON at all.
    const std::string unreadable = "[[[[[" + std::string(2000, '{');
    const std::string small_over = with_args("small", fmt::format(R"({{"a":"{}"}})", std::string(1000, 'x')));
    const std::string small_unreadable = with_args("small", unreadable);
    const std::string body_first = secret + fmt::format(R"({{"args":"{}","cmd":"document"}})", std::string(600, 'x'));
    auto too_large = [](const std::string& text, std::size_t limit) {
        return fmt::format("the IPC message is too large: {} bytes, at most {}", text.size(), limit);
    };
    struct Case {
        std::string name, text, want;
    };
    const Case cases[] = {
        {"small, within", with_args("small", fmt::format(R"({{"a":"{}"}})", std::string(800, 'x'))), "ok"},
        {"small, over", small_over, too_large(small_over, 1000)},
        {"small, over and no JSON", small_unreadable, too_large(small_unreadable, 1000)},
        {"a document of bytes", secret + R"({"id":1,"cmd":"document","headers":{},"raw":")" + std::string(40'000, 'A') +
                                    "\"}", "ok"},
        {"a document as arguments", with_args("document", unreadable), "ok"},
        {"a body before the command", body_first, too_large(body_first, 500)},
        {"another secret, over", std::string(64, 'b') + small_unreadable, std::string(refused_message_text)},
    };
    for (const auto& [name, text, want] : cases) {
        SCOPED_TRACE(name);
        auto message = read_bridge_message(text, secret, test_limit);
        EXPECT_EQ(message ? "ok" : message.error().text, want);
    }
}

// A text as the engine holds it, of a given length, of which only `known`
// is there to read; records how far its head was read and whether the whole
// was converted.
struct ScriptedText final : PostedText {
    // The claimed length in units, which need not match known.
    std::size_t units = 0;
    std::string known;
    std::size_t longest_head = 0;
    bool converted = false;

    std::size_t length() const override { return units; }
    // Records the longest head asked for, so the test can bound how much was read.
    std::string_view head(std::size_t count) override
    {
        longest_head = std::max(longest_head, count);
        return std::string_view(known).substr(0, count);
    }
    // Marks that the text was converted whole.
    SharedText whole() override
    {
        converted = true;
        return known;
    }
};

TEST(PostedMessage, TheSecretAndTheLengthAreJudgedOnTheHeadBeforeAnyConversion)
{
    const std::string lead = secret + R"({"cmd":"small","args":{"a":")";
    // A claimed length of 100 MiB, never actually there to read.
    const std::size_t huge = 100 * 1024 * 1024;
    // A name longer than the head: the head holds no command.
    const std::string long_name = secret + R"({"cmd":")" + std::string(message_head_length, 'n') + "\"";
    struct Case {
        std::string name;
        std::size_t units;
        std::string known, want;
        bool converted;
    };
    const Case cases[] = {
        {"another secret", huge, std::string(64, 'b') + R"({"cmd":"small")", std::string(refused_message_text), false},
        {"no secret", huge, R"({"cmd":"small","args":{}})", std::string(refused_message_text), false},
        {"shorter than the secret", 10, secret.substr(0, 10), std::string(refused_message_text), false},
        {"longer than any message", max_message_bytes + 1, secret + "{",
         too_long_text(max_message_bytes + 1, max_message_bytes), false},
        {"longer than its command's limit", 1001, lead, too_long_text(1001, 1000), false},
        {"a document of its own size", huge, secret + R"({"cmd":"document","raw":")", too_long_text(huge, 100'000),
         false},
        // Read whole, where the bytes decide: the command's limit, or the
        // limit of none for a body before the command.
        {"within its command's limit", 1000, lead + std::string(1000 - lead.size() - 3, 'x') + "\"}}", "ok", true},
        {"a body first", 1000, secret + R"({"args":{},"cmd":"small"})",
         "the IPC message is too large: 1000 bytes, at most 500", true},
        {"a name beyond the head", 2000, long_name, "the IPC message is too large: 2000 bytes, at most 1000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedText text;
        text.units = c.units;
        text.known = c.known;
        // What is read whole is as long as it says.
        if (c.converted)
            text.known.resize(c.units, ' ');
        auto message = read_posted_message(text, secret, test_limit);
        EXPECT_EQ(message ? "ok" : message.error().text, c.want);
        EXPECT_EQ(text.converted, c.converted);
        // No case reads beyond the secret plus message_head_length.
        EXPECT_LE(text.longest_head, secret.size() + message_head_length);
    }
}

TEST(PostedMessage, ATextOfUtf8IsMeasuredAsTheEngineCountsIt)
{
    // "é" is one unit and two bytes; the emoji two units and four bytes. Its
    // length in units is within the limit, its bytes are not: read whole.
    const std::string accents = secret + R"({"cmd":"small","args":{"a":")" + std::string(300, ' ');
    // The lead is 392 bytes, the 500 "é" add 1000 bytes but only 500 units, and the close adds 3.
    // That gives 895 units, within 1000, but 1395 bytes, so the text is read whole and refused by
    // its bytes.
    std::string text = accents;
    for (int i = 0; i < 500; ++i)
        text += "\xC3\xA9";
    text += "\"}}";
    Utf8PostedText posted(text);
    EXPECT_EQ(posted.length(), text.size() - 500);
    auto message = read_posted_message(posted, secret, test_limit);
    EXPECT_EQ(message.error().text, fmt::format("the IPC message is too large: {} bytes, at most 1000", text.size()));

    // "a", a four-byte character of two units, "b", and a lone 0xFF byte counted as one unit: five
    // units.
    Utf8PostedText pair(std::string("a\xF0\x9F\x98\x80" "b\xFF"));
    EXPECT_EQ(pair.length(), 5u);
    // Two units would end inside the pair, so the head stops before it. Nine units run past the
    // end and give everything.
    EXPECT_EQ(pair.head(2), "a") << "a pair is not split";
    EXPECT_EQ(pair.head(3), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(pair.head(9), "a\xF0\x9F\x98\x80" "b\xFF");
}

TEST(BridgeMessage, ARawBodyStaysBase64UntilItsCommandDecodesIt)
{
    auto read = [](std::string base64) {
        auto message = read_bridge_message(
            secret + R"({"id":1,"cmd":"document","headers":{"Zelmar-Filename":"a.pdf"},"raw":")" + base64 + "\"}",
            secret, test_limit);
        EXPECT_TRUE(message) << message.error().text;
        return Invocation{.command = message->command, .body = std::move(message->body)};
    };
    // "AAEC+v8=" is the base64 of 0, 1, 2, 250, 255.
    auto good = read("AAEC+v8=");
    const auto* text = std::get_if<RawText>(&good.body);
    ASSERT_TRUE(text) << "not decoded where the message is read";
    EXPECT_EQ(text->base64.text(), "AAEC+v8=");
    // A raw body has no keys, so a key read fails and names the command.
    EXPECT_EQ(arg_text(good, "name").error().text,
              "invalid args `name` for command `document`: command document expected a value for key name but the IPC "
              "call used a bytes payload");
    ASSERT_TRUE(decode_raw_body(good));
    const auto* bytes = std::get_if<RawBody>(&good.body);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->bytes, (Bytes{0, 1, 2, 250, 255}));
    EXPECT_EQ(bytes->header("Zelmar-Filename"), "a.pdf");

    // A quotation mark or a reverse solidus inside is no base64 either.
    for (std::string bad : {"AAE", "AA\"A", "AA\\\"A"}) {
        SCOPED_TRACE(bad);
        auto call = read(bad);
        EXPECT_TRUE(std::holds_alternative<RawText>(call.body));
        EXPECT_TRUE(decode_raw_body(call).error().text.starts_with("the raw body is not base64: ")) << bad;
    }
}

TEST(BridgeMessage, TheTextOfACallReadsBack)
{
    // The secret comes first, then the envelope with args last, the order the reader takes without
    // scanning.
    auto text = bridge_message_text(secret, "echo", Json{{"code", "ABC"}});
    EXPECT_EQ(text, secret + R"({"cmd":"echo","args":{"code":"ABC"}})");
    auto message = read_whole(text, secret);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->command, "echo");
    EXPECT_EQ(std::get<Json>(message->body), (Json{{"code", "ABC"}}));
}

TEST(BridgeMessage, RawBodiesCarryBytesAndHeaders)
{
    Bytes bytes{0, 1, 2, 250, 255};
    auto message = read_whole(
        secret + Json{{"cmd", "save_download"}, {"raw", "AAEC+v8="}, {"headers", {{"Zelmar-Filename", "a%20b.pdf"}}}}.dump(),
        secret);
    ASSERT_TRUE(message);
    const auto& body = std::get<RawBody>(message->body);
    EXPECT_EQ(body.bytes, bytes);
    // Header names match regardless of case.
    EXPECT_EQ(body.header("zelmar-filename"), "a%20b.pdf");
    EXPECT_EQ(body.header("Zelmar-Filename"), "a%20b.pdf");

    // The length of 3 keeps the NUL inside the string.
    for (std::string value : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
        auto bad = read_whole(
            secret + Json{{"cmd", "save_download"}, {"raw", ""}, {"headers", {{"Zelmar-Filename", value}}}}.dump(),
            secret);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().text, "the header Zelmar-Filename holds a line break or NUL");
    }
    auto not_base64 = read_whole(secret + R"({"cmd":"x","raw":"A"})", secret);
    // One base64 character is too short to decode.
    EXPECT_EQ(not_base64.error().text, "the raw body is not base64: Invalid input length: 1");
}

TEST(Responder, AnswersExactlyOnceFromAnyThread)
{
    std::vector<Reply> sent;
    std::mutex mutex;
    {
        // Every copy shares one answer. Eight threads race to answer, and only the first reply is
        // sent.
        Responder responder("pair_workstation", [&](Reply reply) {
            std::lock_guard lock(mutex);
            sent.push_back(reply);
        });
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([responder, i]() mutable {
                if (i % 2)
                    responder.resolve_null();
                else
                    responder.reject("no");
            });
        for (auto& t : threads)
            t.join();
        EXPECT_TRUE(responder.answered());
        // A later answer returns false and sends nothing.
        EXPECT_FALSE(responder.reject("again"));
    }
    ASSERT_EQ(sent.size(), 1u);
}

TEST(Responder, RejectsByItselfWhenDroppedUnanswered)
{
    std::vector<Reply> sent;
    {
        Responder responder("capture_window", [&](Reply reply) { sent.push_back(reply); });
        // The reply is sent only when the last copy goes, and only once.
        Responder copy = responder;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], reply_error("command capture_window ended without an answer"));

    sent.clear();
    {
        Responder responder("x", [&](Reply reply) { sent.push_back(reply); });
        // Invalid JSON text is answered as an error, not passed on.
        responder.resolve_json("{not json");
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], reply_error("the command answered with invalid JSON"));
}

Invocation call_with(std::string command, InvokeBody body)
{
    return Invocation{.command = std::move(command), .body = std::move(body)};
}

TEST(BridgeMessage, TheArgumentsStayTextUntilACommandReadsThem)
{
    struct Case {
        std::string name, envelope, args;
    };
    // In the page's order, the rest of the envelope is taken as the arguments, with surrounding
    // blanks trimmed. In any other order the end of the arguments is found by scanning.
    const Case cases[] = {
        // As the page script writes it: the arguments last, not scanned.
        {"page", R"({"cmd":"echo","args":{"a":[1,"}"]}})", R"({"a":[1,"}"]})"},
        {"page, blanks", "{\"cmd\":\"echo\",\"args\": {\"a\":1} \n}\n", R"({"a":1})"},
        // Any other order: the arguments' end is found; other members are
        // passed over.
        {"sorted", R"({"args":{"a":"\"}"},"cmd":"echo","id":4})", R"({"a":"\"}"})"},
        {"before the command", R"({"id":4,"args":[{}],"cmd":"echo"})", "[{}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = read_bridge_message(secret + c.envelope, secret);
        ASSERT_TRUE(message) << message.error().text;
        EXPECT_EQ(message->command, "echo");
        const auto* args = std::get_if<ArgsText>(&message->body);
        ASSERT_TRUE(args);
        EXPECT_EQ(args->json.text(), c.args);
        // One level is already used by the envelope object.
        EXPECT_EQ(args->depth_limit, max_message_depth - 1);
    }

    // Trailing text, a missing closing brace, or nesting past 512 before the command are refused
    // while the envelope is read.
    const Case refused[] = {
        {"after the object", R"({"cmd":"echo","args":{}} x)", "the IPC message is not a JSON object"},
        {"cut short", R"({"args":{"a":"}"},"cmd":"echo")", "the IPC message is not a JSON object"},
        {"too deep before the command", R"({"args":)" + std::string(600, '[') + std::string(600, ']') + R"(,"cmd":"x"})",
         "the IPC message is nested deeper than 512 levels"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto message = read_bridge_message(secret + c.envelope, secret);
        ASSERT_FALSE(message);
        EXPECT_EQ(message.error().text, c.args);
    }

    // Taken as the rest of the text, they are refused when they are parsed.
    EXPECT_EQ(read_whole(secret + R"({"cmd":"echo","args":{}} {})", secret).error().text,
              "the IPC message is not a JSON object");
    // A NUL anywhere in them, which no JSON holds, refuses them on each road:
    // parsed whole into a tree, or read from the text. A member taken as text
    // is refused, or handed on as it lies (a NUL inside its value) to its
    // user's strict read, which refuses it.
    const std::string with_nul[] = {
        std::string(R"({"url":"u"})") + '\0' + "x",
        std::string(R"({"url":"u"})") + '\0',
        std::string(R"({"url":"u)") + '\0' + R"("})",
        std::string(R"({"url":)") + '\0' + R"("u"})",
    };
    for (const auto& args : with_nul) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const std::string text = secret + R"({"cmd":"open_external","args":)" + args + "}";
        EXPECT_EQ(read_whole(text, secret).error().text, "the IPC message is not a JSON object");
        auto message = read_bridge_message(text, secret).value();
        Invocation as_text{.command = message.command, .body = message.body};
        EXPECT_FALSE(arg_text(as_text, "url"));
        if (auto taken = take_arg_text(as_text, "url"))
            EXPECT_FALSE(json::parse_value(taken->text())) << taken->text();
        else
            EXPECT_EQ(taken.error().text, "the IPC message is not a JSON object");
    }

    // A command's reader parses them, once, under the rest of the limit.
    auto call = [](std::string args_text) {
        const std::string text = secret + R"({"id":1,"cmd":"set_badge","args":)" + args_text + "}";
        auto message = read_bridge_message(text, secret).value();
        return Invocation{.command = message.command, .body = std::move(message.body)};
    };
    // arg_u32 reads from the text. parse_args turns it into a tree, and calling it again leaves
    // the tree as it is.
    auto count = call(R"({"count":3})");
    EXPECT_EQ(arg_u32(count, "count").value(), 3u) << "read from the text";
    ASSERT_TRUE(parse_args(count));
    EXPECT_EQ(arg_u32(count, "count").value(), 3u);
    EXPECT_TRUE(parse_args(count)) << "once parsed, left alone";
    // 510 arrays plus the arguments object plus the envelope make 512 levels and pass; one more
    // array makes 513 and fails.
    auto deepest = call(R"({"count":)" + std::string(510, '[') + std::string(510, ']') + "}");
    EXPECT_TRUE(parse_args(deepest));
    auto deeper = call(R"({"count":)" + std::string(511, '[') + std::string(511, ']') + "}");
    EXPECT_EQ(parse_args(deeper).error().text, "the IPC message is nested deeper than 512 levels");
    auto broken = call(R"({"count":})");
    EXPECT_EQ(parse_args(broken).error().text, "the IPC message is not a JSON object");

    // Taken as text: the member as the page wrote it, the rest of the call
    // left without arguments.
    auto write = call(R"({"other":{"cache":1},"cache":{"b":1, "a":"x"}})");
    // The member comes back as the page wrote it, spacing included, and the body is left an empty
    // object.
    auto taken = take_arg_text(write, "cache");
    ASSERT_TRUE(taken) << taken.error().text;
    EXPECT_EQ(taken->text(), R"({"b":1, "a":"x"})");
    EXPECT_EQ(std::get<Json>(write.body), Json::object());
    auto from_tree = call_with("offline_cache_write", Json{{"cache", {{"b", 1}, {"a", "x"}}}});
    // Taken from a tree, it is dumped with sorted keys.
    EXPECT_EQ(take_arg_text(from_tree, "cache")->text(), R"({"a":"x","b":1})");
}

TEST(Args, ErrorTexts)
{
    auto text = [](Result<std::string> r) { return r ? "ok " + *r : r.error().text; };
    auto u32 = [](Result<std::uint32_t> r) { return r ? "ok " + std::to_string(*r) : r.error().text; };
    auto boolean = [](Result<bool> r) { return r ? std::string(*r ? "ok true" : "ok false") : r.error().text; };
    auto maybe = [](Result<std::optional<std::string>> r) {
        return r ? (*r ? "ok " + **r : std::string("ok none")) : r.error().text;
    };

    // The same texts for the arguments as the page wrote them, read where
    // they lie, as for a tree.
    for (const bool as_text : {false, true}) {
        SCOPED_TRACE(as_text ? "from the text" : "from a tree");
        auto call_with = [as_text](std::string command, InvokeBody body) {
            // Only Json bodies go through the text form; a RawBody is passed on as it is.
            if (!as_text || !std::holds_alternative<Json>(body))
                return framework::call_with(std::move(command), std::move(body));
            auto message = read_bridge_message(bridge_message_text(secret, command, body), secret).value();
            EXPECT_TRUE(std::holds_alternative<ArgsText>(message.body));
            return framework::call_with(std::move(command), std::move(message.body));
        };
        EXPECT_EQ(text(arg_text(call_with("pair_workstation", Json::object()), "code")),
                  "invalid args `code` for command `pair_workstation`: command pair_workstation missing required key code");
        EXPECT_EQ(text(arg_text(call_with("pair_workstation", Json{{"code", "ABC"}}), "code")), "ok ABC");
        EXPECT_EQ(text(arg_text(call_with("pair_workstation", Json{{"code", 3}}), "code")),
                  "invalid args `code` for command `pair_workstation`: invalid type: integer `3`, expected a string");
        EXPECT_EQ(text(arg_text(call_with("pair_workstation", Json{{"code", nullptr}}), "code")),
                  "invalid args `code` for command `pair_workstation`: invalid type: null, expected a string");
        EXPECT_EQ(text(arg_text(call_with("save", RawBody{}), "code")),
                  "invalid args `code` for command `save`: command save expected a value for key code but the IPC call "
                  "used a bytes payload");

        struct Case {
            Json count;
            std::string want;
        };
        const std::string prefix = "invalid args `count` for command `set_badge`: ";
        // u32 accepts 0 through 4294967295. Negative, larger, fractional and non-number values
        // each get their own text.
        const Case counts[] = {
            {0, "ok 0"},
            {4294967295u, "ok 4294967295"},
            {-1, prefix + "invalid value: integer `-1`, expected u32"},
            {4294967296u, prefix + "invalid value: integer `4294967296`, expected u32"},
            {1.5, prefix + "invalid type: floating point `1.5`, expected u32"},
            {"3", prefix + "invalid type: string \"3\", expected u32"},
            {true, prefix + "invalid type: boolean `true`, expected u32"},
            {Json::array(), prefix + "invalid type: sequence, expected u32"},
            {Json::object(), prefix + "invalid type: map, expected u32"},
        };
        for (const auto& c : counts) {
            SCOPED_TRACE(c.count.dump());
            EXPECT_EQ(u32(arg_u32(call_with("set_badge", Json{{"count", c.count}}), "count")), c.want);
        }

        EXPECT_EQ(boolean(arg_bool(call_with("set_notification_names", Json{{"show", false}}), "show")), "ok false");
        EXPECT_EQ(boolean(arg_bool(call_with("set_notification_names", Json{{"show", "yes"}}), "show")),
                  "invalid args `show` for command `set_notification_names`: invalid type: string \"yes\", expected a boolean");

        // A missing key and a null both give none.
        EXPECT_EQ(maybe(arg_text_or_null(call_with("workstation_signed_in", Json::object()), "accessToken")), "ok none");
        EXPECT_EQ(maybe(arg_text_or_null(call_with("workstation_signed_in", Json{{"accessToken", nullptr}}), "accessToken")),
                  "ok none");
        EXPECT_EQ(maybe(arg_text_or_null(call_with("workstation_signed_in", Json{{"accessToken", "t"}}), "accessToken")),
                  "ok t");
        EXPECT_EQ(maybe(arg_text_or_null(call_with("workstation_signed_in", Json{{"accessToken", 1}}), "accessToken")),
                  "invalid args `accessToken` for command `workstation_signed_in`: invalid type: integer `1`, expected a "
                  "string");

    }

    // Outside the loop: a missing key fails take_arg_json too.
    auto no_cache = call_with("offline_cache_write", Json::object());
    EXPECT_EQ(take_arg_json(no_cache, "cache").error().text,
              "invalid args `cache` for command `offline_cache_write`: command offline_cache_write missing required key "
              "cache");
}

TEST(Args, AnyJsonIsTakenOutOfTheCallNotCopied)
{
    auto call = call_with("offline_cache_write", Json{{"cache", {{"user", {{"id", "A"}}}, {"rows", {1, 2, 3}}}}});
    const Json* inside = &std::get<Json>(call.body)["cache"]["rows"];
    // The address of the rows array, compared after the take to show it was moved, not copied.
    const void* rows = inside->get_ptr<const Json::array_t*>();
    auto taken = take_arg_json(call, "cache");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->at("rows").get_ptr<const Json::array_t*>(), rows) << "the same array, moved";
    // The taken member is left null in the body.
    EXPECT_TRUE(std::get<Json>(call.body)["cache"].is_null());

    auto null_cache = call_with("offline_cache_write", Json{{"cache", nullptr}});
    // A null member is taken as null, not refused.
    EXPECT_EQ(take_arg_json(null_cache, "cache").value(), Json(nullptr));
}

}  // namespace
}  // namespace zelmar::framework
