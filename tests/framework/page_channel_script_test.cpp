// The framework's page script, run by a real JavaScript engine (node) against
// a stand-in of WebKit's message handler.

#include "framework/page_channel.h"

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
    // Each run gets a fresh folder holding the init script and the harness, so runs share no
    // files.
    TempFolder folder;
    write_file(folder / "init.js", init_script);
    // The harness gives the page a message handler that records every posted text and answers from
    // the `replies` queue in order, rejecting when the queued reply is an Error. It evaluates the
    // init script in global scope through an indirect eval and runs the scenario inside an async
    // function. It then prints one JSON line that splits each posted text into its first 64
    // characters (the secret) and the JSON message after them, followed by the settled results.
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
  console.log(JSON.stringify({ posted: posted.map(p => ({ secret: p.slice(0, 64), message: JSON.parse(p.slice(64)) })), results }));
})();
)JS";
    write_file(folder / "harness.js", harness);
    // stderr is merged into the output, so a script error shows up in the assertion message when
    // the output fails to parse as JSON.
    std::string command = "node " + (folder / "harness.js").string() + " " + (folder / "init.js").string() + " 2>&1";
    // popen runs the command through the shell, and the unique_ptr calls pclose when it goes out
    // of scope. If popen fails, the loop never runs and the output is empty, which the callers
    // then report as unparsable.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    std::array<char, 4096> buffer{};
    // Each fgets call reads at most 4095 characters plus a terminator, so a long line arrives in
    // several pieces that are joined in order.
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()))
        out += buffer.data();
    return out;
}

// Sixty-four characters, matching the 64-character prefix the harness cuts off each posted text.
const std::string secret = std::string(64, 'a');

// The framework's script with an app's script that hands invoke to the
// scenario, as the program's own hands it to zelmarDesktop.
std::string exposing_script()
{
    // The second argument is the app's script, which runs where `invoke` is in scope. It copies
    // `invoke` to a global so the scenario can call it.
    return view_init_script(secret, "window.testInvoke = invoke;");
}

TEST(BridgeScript, PostsCallsWithTheSecretFirstAndReadsReplies)
{
    // An answer comes as its JSON text; a failed call, as the engine gives
    // an error reply, as an Error with the error's text.
    auto out = run_node(exposing_script(), R"JS(
  replies = ['{"b":2,"a":1}', new Error('invalid_code'), 'null', '7', 'not json', new Error('gone')];
  await settle(testInvoke('echo', { code: 'ABC' }));
  await settle(testInvoke('pair_workstation', { code: 'x' }));
  await settle(testInvoke('capture_window'));
  await settle(testInvoke('save_download', new Uint8Array([0, 1, 2, 250, 255]),
                          { headers: { 'Zelmar-Filename': 'a%20b.pdf' } }));
  await settle(testInvoke('x'));
  await settle(testInvoke('y', function () {}));
)JS");
    // Parsing with exceptions off yields a discarded value instead of throwing, so the assertion
    // can print the raw output.
    auto result = Json::parse(out, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << out;
    auto posted = result["posted"];
    // Six calls give six posts, one per invoke, even when the matching reply is an error.
    ASSERT_EQ(posted.size(), 6u);
    for (const auto& text : posted)
        EXPECT_EQ(text["secret"], secret);
    EXPECT_EQ(posted[0]["message"], (Json{{"cmd", "echo"}, {"args", {{"code", "ABC"}}}}));
    // capture_window was called with no arguments and still posts `args` as an empty object.
    EXPECT_EQ(posted[2]["message"]["args"], Json::object()) << "no argument object: an empty one";
    // A Uint8Array body is posted as a `raw` text field with the headers beside it. Since the
    // whole message must equal this object, no `args` field is sent.
    EXPECT_EQ(posted[3]["message"], (Json{{"cmd", "save_download"},
                                          {"raw", "AAEC+v8="},
                                          {"headers", {{"Zelmar-Filename", "a%20b.pdf"}}}}));
    // The sixth call passed a function, which JSON cannot carry, so `args` goes as an empty
    // object.
    EXPECT_EQ(posted[5]["message"]["args"], Json::object()) << "arguments JSON cannot hold: an empty object";

    auto results = result["results"];
    ASSERT_EQ(results.size(), 6u);
    // Searched in the raw output, since the parsed Json may not keep key order. The reply's order,
    // b before a, must survive.
    EXPECT_NE(out.find(R"({"resolved":{"b":2,"a":1}})"), std::string::npos) << "the answer's key order: " << out;
    // A rejected call gives the error's message as a plain string, not an Error object.
    EXPECT_EQ(results[1], (Json{{"rejected", "invalid_code"}, {"is_text", true}})) << "the plain text, not an Error";
    EXPECT_TRUE(results[2]["resolved"].is_null());
    EXPECT_EQ(results[3]["resolved"], 7);
    // A reply that is not JSON rejects with a fixed message rather than with the reply text.
    EXPECT_EQ(results[4]["rejected"], "the desktop bridge gave an unreadable answer");
    // The sixth reply was an Error, so the sixth call rejects with that error's message.
    EXPECT_EQ(results[5]["rejected"], "gone");
    EXPECT_EQ(results[5]["is_text"], true);
}

// After the script has run, the scenario replaces globals and prototype hooks and makes two calls.
// It then checks three things: no hook saw a value holding the secret's characters, the source
// text of `invoke` does not contain them, and no global starting with __ZELMAR remains.
TEST(BridgeScript, PageCodeCannotReachTheSecret)
{
    auto out = run_node(exposing_script(), R"JS(
  // A page that replaces the globals and the prototypes' hooks the script
  // could meet, after it ran.
  let leaked = [];
  const realStringify = JSON.stringify;
  JSON.stringify = function (v) { leaked.push(v); return realStringify(v); };
  Object.prototype.toJSON = function () { leaked.push(this); return this; };
  Object.defineProperty(Object.prototype, 'secret', { set(v) { leaked.push(v); }, configurable: true });
  String.prototype.concat = function () { leaked.push(this); return ''; };
  Function.prototype.apply = function () { leaked.push('apply'); return ''; };
  window.webkit.messageHandlers.zelmar.postMessage = function (t) { leaked.push(t); return Promise.resolve('1'); };
  replies = ['1', '2'];
  await settle(testInvoke('echo', { a: [1] }));
  await settle(testInvoke('save_download', new Uint8Array([65]), { headers: { n: 'v' } }));
  const source = testInvoke.toString();
  delete Object.prototype.toJSON;
  delete Object.prototype.secret;
  JSON.stringify = realStringify;
  const holds = (v) => { try { return String(typeof v === 'object' ? realStringify(v) : v).includes('aaaaaaaa'); } catch (e) { return false; } };
  results.push({ leaked: leaked.filter(v => v === 'apply' || holds(v)).length,
                 in_source: source.includes('aaaaaaaa'),
                 globals: Object.getOwnPropertyNames(window).filter(n => n.startsWith('__ZELMAR'))});
)JS");
    auto result = Json::parse(out, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << out;
    EXPECT_EQ(result["posted"].size(), 2u) << "the handler taken at document start was used";
    // The body still arrives as encoded text even though String.prototype.concat and
    // Function.prototype.apply were replaced.
    EXPECT_EQ(result["posted"][1]["message"]["raw"], "QQ==");
    // `results[2]` is the summary pushed after the two settled calls, which sit at indices 0 and
    // 1.
    EXPECT_EQ(result["results"][2], (Json{{"leaked", 0}, {"in_source", false}, {"globals", Json::array()}}));
}

TEST(BridgeScript, OnlyTheAppsScriptHoldsInvoke)
{
    // The app's script sees `invoke` as a function, while the page's globals hold nothing named
    // like zelmar, invoke or secret.
    auto out = run_node(view_init_script(secret, "window.appRan = typeof invoke;"), R"JS(
  results.push({ app: window.appRan,
                 globals: Object.getOwnPropertyNames(window).filter(n => /zelmar|invoke|secret/i.test(n)) });
)JS");
    auto result = Json::parse(out, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << out;
    EXPECT_EQ(result["results"][0], (Json{{"app", "function"}, {"globals", Json::array()}}));
}

TEST(BridgeScript, WithoutTheHandlerCallsReject)
{
    // Deleting window.webkit before the script runs leaves no handler for it to find, so any call
    // rejects with a fixed text.
    auto no_handler = run_node("delete window.webkit;\n" + exposing_script(), "await settle(testInvoke('echo'));");
    auto result = Json::parse(no_handler, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << no_handler;
    EXPECT_EQ(result["results"][0]["rejected"], "the desktop bridge is not available");
}

}  // namespace
}  // namespace zelmar::framework
