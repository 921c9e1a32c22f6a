// The framework's page script, run by a real JavaScript engine (node) against
// a stand-in of WebKit's message handler.

#include "framework/bridge.h"

#include <array>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "fakes/temp_folder.h"

namespace zelmar::framework {
namespace {

using zelmar::testing::TempFolder;
using zelmar::testing::write_file;

// Runs the harness with the script and gives what it printed.
std::string run_node(const std::string& init_script, const std::string& scenario)
{
    // Both scripts go into one temporary folder; the harness below reads the init script from the
    // path given as its second argument (process.argv[2]), so both files must be written before
    // node starts.
    TempFolder folder;
    write_file(folder / "init.js", init_script);
    // The harness makes window the global object and installs a fake webkit handler. The handler
    // records each posted text and answers with the next queued reply, rejecting when that reply
    // is an Error. It then runs the init script in global scope through indirect eval. The
    // scenario is spliced into an async function so it can await settle(), which records each
    // outcome. The last line prints the posted texts, each parsed, together with the results.
    std::string harness = R"JS(
const fs = require('fs');
globalThis.window = globalThis;
const posted = [];
let replies = [];
window.webkit = { messageHandlers: { zelmar: { postMessage(text) {
  posted.push(text);
  const reply = replies.shift();
  return reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply);
} } } };
const init = fs.readFileSync(process.argv[2], 'utf8');
(0, eval)(init);
const results = [];
function settle(promise) {
  return promise.then(v => results.push({ resolved: v }), e => results.push({ rejected: e, is_text: typeof e === 'string' }));
}
(async () => {
)JS" + scenario + R"JS(
  console.log(JSON.stringify({ posted: posted.map(p => JSON.parse(p)), results }));
})();
)JS";
    write_file(folder / "harness.js", harness);
    // The 2>&1 sends node's errors into the same output, so a script failure shows up in the text
    // that the tests print when the JSON parse fails.
    std::string command = "node " + (folder / "harness.js").string() + " " + (folder / "init.js").string() + " 2>&1";
    // The pipe is closed by pclose when it goes out of scope. If popen fails, the pointer is null,
    // the loop never runs and an empty text comes back, which the tests' JSON parse then rejects.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    std::array<char, 4096> buffer{};
    // fgets stops at each newline or after 4095 characters, so long lines arrive in pieces;
    // appending every piece rebuilds the whole output.
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()))
        out += buffer.data();
    return out;
}

// Sixty-four identical letters, so the later test can search the script's source for a run of
// them.
const std::string secret = std::string(64, 'a');

TEST(BridgeScript, PostsCallsWithTheSecretAndUnpacksReplies)
{
    // Six replies for six calls, taken in order by the fake handler: an object value, a failure, a
    // null value, a number, text that is not JSON, and an Error that makes the post itself reject.
    auto out = run_node(framework_init_script(secret), R"JS(
  replies = ['{"ok":true,"value":{"b":2,"a":1}}', '{"ok":false,"error":"invalid_code"}', '{"ok":true,"value":null}',
             '{"ok":true,"value":7}', 'not json', new Error('gone')];
  await settle(window.__ZELMAR__.invoke('echo', { code: 'ABC' }));
  await settle(window.__ZELMAR__.invoke('pair_workstation', { code: 'x' }));
  await settle(window.__ZELMAR__.invoke('capture_window'));
  await settle(window.__ZELMAR__.invoke('save_download', new Uint8Array([0, 1, 2, 250, 255]),
                                        { headers: { 'Zelmar-Filename': 'a%20b.pdf' } }));
  await settle(window.__ZELMAR__.invoke('x'));
  await settle(window.__ZELMAR__.invoke('y'));
)JS");
    auto result = Json::parse(out, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << out;
    auto posted = result["posted"];
    ASSERT_EQ(posted.size(), 6u);
    // Ids count from 1, one per call, so the fourth call below carries id 4.
    EXPECT_EQ(posted[0], (Json{{"secret", secret}, {"id", 1}, {"cmd", "echo"}, {"args", {{"code", "ABC"}}}}));
    EXPECT_EQ(posted[2]["args"], Json::object()) << "no argument object: an empty one";
    // A Uint8Array body is sent as base64 under "raw", with the headers option beside it and no
    // "args". The bytes 0, 1, 2, 250, 255 encode to "AAEC+v8=".
    EXPECT_EQ(posted[3], (Json{{"secret", secret},
                               {"id", 4},
                               {"cmd", "save_download"},
                               {"raw", "AAEC+v8="},
                               {"headers", {{"Zelmar-Filename", "a%20b.pdf"}}}}));
    EXPECT_FALSE(posted[3].contains("args"));

    auto results = result["results"];
    ASSERT_EQ(results.size(), 6u);
    // Searched in the raw output, because the parsed Json would not show whether b still comes
    // before a.
    EXPECT_NE(out.find(R"({"resolved":{"b":2,"a":1}})"), std::string::npos) << "the answer's key order: " << out;
    // An {"ok":false} reply rejects with its error text as a string.
    EXPECT_EQ(results[1], (Json{{"rejected", "invalid_code"}, {"is_text", true}})) << "the plain text, not an Error";
    EXPECT_TRUE(results[2]["resolved"].is_null());
    EXPECT_EQ(results[3]["resolved"], 7);
    // A reply that is not JSON rejects with this fixed text.
    EXPECT_EQ(results[4]["rejected"], "the desktop bridge gave an unreadable answer");
    // A rejected post is passed on as the Error's message, as text.
    EXPECT_EQ(results[5]["rejected"], "gone");
    EXPECT_EQ(results[5]["is_text"], true);
}

TEST(BridgeScript, PageCodeCannotReachTheSecret)
{
    // The page replaces JSON.stringify and the handler's postMessage after the script ran. It then
    // tries to overwrite the API object and its invoke, and evaluates the init script a second
    // time; none of this may change the API captured before.
    auto out = run_node(framework_init_script(secret), R"JS(
  // A page that replaces the globals the script uses, after it ran.
  let leaked = [];
  const realStringify = JSON.stringify;
  JSON.stringify = function (v) { leaked.push(v); return realStringify(v); };
  window.webkit.messageHandlers.zelmar.postMessage = function (t) { leaked.push(t); return Promise.resolve('{"ok":true,"value":1}'); };
  replies = ['{"ok":true,"value":1}'];
  await settle(window.__ZELMAR__.invoke('echo', {}));
  const source = window.__ZELMAR__.invoke.toString();
  const api = window.__ZELMAR__;
  try { window.__ZELMAR__ = { invoke: () => 'fake' }; } catch (e) {}
  try { api.invoke = () => 'fake'; } catch (e) {}
  (0, eval)(require('fs').readFileSync(process.argv[2], 'utf8'));
  results.push({ leaked: leaked.length, in_source: source.includes('aaaaaaaa'), same: window.__ZELMAR__ === api,
                 frozen: Object.isFrozen(api), replaced: api.invoke.toString() !== source });
)JS");
    auto result = Json::parse(out, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << out;
    // Only the original fake handler pushes to posted, and the replacement pushes to leaked
    // instead, so one entry here shows the script kept its own reference from start-up.
    EXPECT_EQ(result["posted"].size(), 1u) << "the handler taken at document start was used";
    EXPECT_EQ(result["posted"][0]["secret"], secret);
    // Index 1 because settle pushed the echo call's outcome first.
    EXPECT_EQ(result["results"][1], (Json{{"leaked", 0}, {"in_source", false}, {"same", true}, {"frozen", true},
                                          {"replaced", false}}));
}

TEST(BridgeScript, WithoutTheHandlerCallsReject)
{
    // The handler is deleted before the framework script runs, so the script finds none at
    // start-up and invoke rejects rather than throwing.
    auto no_handler = run_node("delete window.webkit;\n" + framework_init_script(secret),
                               "await settle(window.__ZELMAR__.invoke('echo'));");
    auto result = Json::parse(no_handler, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << no_handler;
    EXPECT_EQ(result["results"][0]["rejected"], "the desktop bridge is not available");
}

TEST(BridgeScript, AppScriptFollowsTheFrameworkScript)
{
    // The app script reads typeof __ZELMAR__.invoke, which is "function" only if the framework
    // script ran before it in the joined text.
    auto script = view_init_script(secret, "window.appRan = typeof window.__ZELMAR__.invoke;");
    auto out = run_node(script, "results.push({ app: window.appRan });");
    auto result = Json::parse(out, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << out;
    EXPECT_EQ(result["results"][0]["app"], "function");
}

}  // namespace
}  // namespace zelmar::framework
