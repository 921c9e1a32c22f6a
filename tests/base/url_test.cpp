#include "base/url.h"

#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zelmar {
namespace {

// The href, or the failure's name.
std::string outcome(std::string_view input, const char* base)
{
    Result<Url> url = fail("no base");
    if (base == nullptr) {
        url = Url::parse(input);
    } else {
        auto parsed_base = Url::parse(base);
        if (!parsed_base)
            return "bad base: " + parsed_base.error().text;
        url = Url::parse(input, *parsed_base);
    }
    return url ? url->href() : url.error().text;
}

struct Case {
    std::string_view input;
    const char* base;  // null: parsed as an absolute URL
    std::string_view want;
};

void check(std::span<const Case> cases)
{
    for (const auto& [input, base, want] : cases) {
        SCOPED_TRACE(testing::Message() << "input \"" << input << "\" base " << (base ? base : "none"));
        EXPECT_EQ(outcome(input, base), want);
    }
}

TEST(Url, SiteAddressesAsTheProgramReadsThem)
{
    const Case cases[] = {
        {"https://zelmar.be", nullptr, "https://zelmar.be/"},
        {"HTTPS://ZELMAR.BE:443/a", nullptr, "https://zelmar.be/a"},
        {"http://localhost:5173", nullptr, "http://localhost:5173/"},
        {"http://127.0.0.1:8000/x", nullptr, "http://127.0.0.1:8000/x"},
        {"http://[::1]:8000", nullptr, "http://[::1]:8000/"},
        // User info cannot pass for the host.
        {"http://localhost:x@evil.example", nullptr, "http://localhost:x@evil.example/"},
        {"mailto:x@y", nullptr, "mailto:x@y"},
        {"javascript:alert(1)", nullptr, "javascript:alert(1)"},
        {"be.zelmar.desktop://auth/social?code=abc&provider=x+y", nullptr,
            "be.zelmar.desktop://auth/social?code=abc&provider=x+y"},
        // What start-up refuses.
        {"", nullptr, "missing-scheme-non-relative-URL"},
        {"zelmar.be", nullptr, "missing-scheme-non-relative-URL"},
        {"/path", nullptr, "missing-scheme-non-relative-URL"},
        {"https://", nullptr, "host-missing"},
        {"https:", nullptr, "host-missing"},
        {"https://zelmar.be:x/", nullptr, "port-invalid"},
    };
    check(cases);
}

TEST(Url, SchemesUserInfoAndPorts)
{
    const Case cases[] = {
        {"HtTp://h/", nullptr, "http://h/"},
        {"a+b-c.d://x", nullptr, "a+b-c.d://x"},
        {"1a://x", nullptr, "missing-scheme-non-relative-URL"},
        {"http:h/a", nullptr, "http://h/a"},
        {"http:/h/a", nullptr, "http://h/a"},
        {"http:///h/a", nullptr, "http://h/a"},
        {"http:\\\\h\\a", nullptr, "http://h/a"},
        {"http://h\\a\\b", nullptr, "http://h/a/b"},
        {"http://a:b@c:d@host/", nullptr, "http://a:b%40c%3Ad@host/"},
        {"http://@host/", nullptr, "http://host/"},
        {"http://:@host/", nullptr, "http://host/"},
        {"http://a b@host/", nullptr, "http://a%20b@host/"},
        {"https://u:p@h/", nullptr, "https://u:p@h/"},
        {"http://user@/", nullptr, "host-missing"},
        {"http://:80", nullptr, "host-missing"},
        {"ftp://h:21/", nullptr, "ftp://h/"},
        {"ws://h:80/", nullptr, "ws://h/"},
        {"wss://h:443/", nullptr, "wss://h/"},
        {"https://h:80/", nullptr, "https://h:80/"},
        {"http://h:0/", nullptr, "http://h:0/"},
        {"http://h:65535/", nullptr, "http://h:65535/"},
        {"http://h:65536/", nullptr, "port-out-of-range"},
        {"http://h:00080/", nullptr, "http://h/"},
        {"http://h:/", nullptr, "http://h/"},
        {"http://h:8x/", nullptr, "port-invalid"},
        {"http://h:-1/", nullptr, "port-invalid"},
        {"foo://h:99999/", nullptr, "port-out-of-range"},
        {"foo://h:80/", nullptr, "foo://h:80/"},
    };
    check(cases);
}

TEST(Url, Ipv4InEveryFormBrowsersAccept)
{
    const Case cases[] = {
        {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
        {"http://2130706433/", nullptr, "http://127.0.0.1/"},
        {"http://127.1/", nullptr, "http://127.0.0.1/"},
        {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
        {"http://0x7F000001/", nullptr, "http://127.0.0.1/"},
        {"http://4294967295/", nullptr, "http://255.255.255.255/"},
        {"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
        {"http://1.0x/", nullptr, "http://1.0.0.0/"},
        {"http://0x/", nullptr, "http://0.0.0.0/"},
        {"http://1.2.3.4.5/", nullptr, "IPv4-too-many-parts"},
        {"http://1.2.3.256/", nullptr, "IPv4-out-of-range-part"},
        {"http://256.1/", nullptr, "IPv4-out-of-range-part"},
        {"http://4294967296/", nullptr, "IPv4-out-of-range-part"},
        // A domain that ends in a number must be an address.
        {"http://example.1/", nullptr, "IPv4-non-numeric-part"},
        {"http://1..2/", nullptr, "IPv4-non-numeric-part"},
        {"http://08/", nullptr, "IPv4-non-numeric-part"},
        {"http://1.2.3.09/", nullptr, "IPv4-non-numeric-part"},
        {"http://1.2.3.4../", nullptr, "http://1.2.3.4../"},
        {"http://example.com1/", nullptr, "http://example.com1/"},
        // Non-special URLs keep their host as written.
        {"foo://127.1/", nullptr, "foo://127.1/"},
        {"file://0x7f.1/x", nullptr, "file://127.0.0.1/x"},
    };
    check(cases);
}

TEST(Url, Ipv6WithCompressionAndEmbeddedIpv4)
{
    const Case cases[] = {
        {"http://[1:0:0:0:0:0:0:1]/", nullptr, "http://[1::1]/"},
        {"http://[::]/", nullptr, "http://[::]/"},
        {"http://[0:0:0:1::]/", nullptr, "http://[0:0:0:1::]/"},
        {"http://[1::2:0:0:3]/", nullptr, "http://[1::2:0:0:3]/"},
        {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
        {"http://[ABCD::EF]/", nullptr, "http://[abcd::ef]/"},
        {"http://[::ffff:1.2.3.4]/", nullptr, "http://[::ffff:102:304]/"},
        {"foo://[::1]/", nullptr, "foo://[::1]/"},
        {"http://[::1/", nullptr, "IPv6-unclosed"},
        {"http://[/", nullptr, "IPv6-unclosed"},
        {"http://[:1]/", nullptr, "IPv6-invalid-compression"},
        {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "IPv6-too-many-pieces"},
        {"http://[1::2::3]/", nullptr, "IPv6-multiple-compression"},
        {"http://[g::]/", nullptr, "IPv6-invalid-code-point"},
        {"http://[1:]/", nullptr, "IPv6-invalid-code-point"},
        {"http://[1:2:3:4:5:6:7]/", nullptr, "IPv6-too-few-pieces"},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]/", nullptr, "IPv4-in-IPv6-too-many-pieces"},
        {"http://[::1.2.3.4.5]/", nullptr, "IPv4-in-IPv6-invalid-code-point"},
        {"http://[::01.2.3.4]/", nullptr, "IPv4-in-IPv6-invalid-code-point"},
        {"http://[::256.1.1.1]/", nullptr, "IPv4-in-IPv6-out-of-range-part"},
        {"http://[::1.2.3]/", nullptr, "IPv4-in-IPv6-too-few-parts"},
    };
    check(cases);
}

TEST(Url, DomainsThroughIdna)
{
    const Case cases[] = {
        {"http://bücher.example/", nullptr, "http://xn--bcher-kva.example/"},
        {"http://BÜCHER.example/", nullptr, "http://xn--bcher-kva.example/"},
        {"http://xn--bcher-kva.example/", nullptr, "http://xn--bcher-kva.example/"},
        {"http://b%C3%BCcher.example/", nullptr, "http://xn--bcher-kva.example/"},
        {"http://☃.net/", nullptr, "http://xn--n3h.net/"},
        {"http://faß.de/", nullptr, "http://xn--fa-hia.de/"},  // nontransitional: ß stays
        {"http://ﬀ.com/", nullptr, "http://ff.com/"},
        {"http://a。b/", nullptr, "http://a.b/"},
        {"http://مثال.إختبار/", nullptr, "http://xn--mgbh0fb.xn--kgbechtv/"},
        {"http://EXAMPLE.com/", nullptr, "http://example.com/"},
        // CheckHyphens and the DNS length limits are off.
        {"http://ab--c.com/", nullptr, "http://ab--c.com/"},
        {"http://-a.com/", nullptr, "http://-a.com/"},
        {"http://a..b/", nullptr, "http://a..b/"},
        {"http://%41.com/", nullptr, "http://a.com/"},
        {"http://a%2Eb/", nullptr, "http://a.b/"},
        {"http://a*b/", nullptr, "http://a*b/"},
        {"http://a\u200Db.com/", nullptr, "domain-to-ASCII"},  // a joiner out of context
        {"http://%ef%bf%bd/", nullptr, "domain-to-ASCII"},
        {"http://%ff/", nullptr, "domain-to-ASCII"},  // decodes to no UTF-8, so to U+FFFD
        {"http://%zz/", nullptr, "domain-invalid-code-point"},
        {"http://a%00b/", nullptr, "domain-invalid-code-point"},
        {"http://a<b/", nullptr, "domain-invalid-code-point"},
        {"http://a^b/", nullptr, "domain-invalid-code-point"},
        {"http://exa mple/", nullptr, "domain-invalid-code-point"},
        {"http://a%20b/", nullptr, "domain-invalid-code-point"},
        {"http://\xEF\xBC\x85/", nullptr, "domain-invalid-code-point"},  // full-width % maps to %
    };
    check(cases);
}

// A domain of ASCII only is lower-cased and checked, never sent through IDNA,
// even where a label starts with "xn--" and is no valid Punycode; a domain
// with one non-ASCII character goes through IDNA whole.
TEST(Url, AsciiDomainsSkipIdna)
{
    const Case cases[] = {
        {"http://a.b.c.xn--pokxncvks", nullptr, "http://a.b.c.xn--pokxncvks/"},
        {"http://a.b.c.XN--pokxncvks", nullptr, "http://a.b.c.xn--pokxncvks/"},
        {"https://xn--/", nullptr, "https://xn--/"},
        {"file://xn--/p", nullptr, "file://xn--/p"},
        {"http://xn--a.com/", nullptr, "http://xn--a.com/"},
        {"http://XN--BCHER-KVA.example/", nullptr, "http://xn--bcher-kva.example/"},
        {"http://%78n--a.com/", nullptr, "http://xn--a.com/"},
        // Still checked: forbidden code points and a last label that is a number.
        {"http://xn--a<b/", nullptr, "domain-invalid-code-point"},
        {"http://xn--a.1/", nullptr, "IPv4-non-numeric-part"},
        {"http://xn--.0x10/", nullptr, "IPv4-non-numeric-part"},
        // Not all ASCII: IDNA reads every label, and refuses the bad Punycode.
        {"http://a.b.c.xn--pokxncvks.ü/", nullptr, "domain-to-ASCII"},
        {"http://xn--a.b%C3%BC/", nullptr, "domain-to-ASCII"},
        {"http://xn--bcher-kva.bücher/", nullptr, "http://xn--bcher-kva.xn--bcher-kva/"},
    };
    check(cases);
}

TEST(Url, OpaqueHostsOfNonSpecialUrls)
{
    const Case cases[] = {
        {"foo://A.Com/", nullptr, "foo://A.Com/"},
        {"foo://ü/", nullptr, "foo://%C3%BC/"},
        {"foo://a%20b/", nullptr, "foo://a%20b/"},
        {"foo://", nullptr, "foo://"},
        {"foo://a b/", nullptr, "host-invalid-code-point"},
        {"foo://a^b/", nullptr, "host-invalid-code-point"},
        {"foo://a<b/", nullptr, "host-invalid-code-point"},
        {"foo://h\\a", nullptr, "host-invalid-code-point"},
    };
    check(cases);
}

TEST(Url, PathsDotSegmentsAndEncoding)
{
    const Case cases[] = {
        {"http://h/a/../b", nullptr, "http://h/b"},
        {"http://h/a/./b", nullptr, "http://h/a/b"},
        {"http://h/a/%2e%2E/b", nullptr, "http://h/b"},
        {"http://h/a/.%2e/b", nullptr, "http://h/b"},
        {"http://h/a/%2e/b", nullptr, "http://h/a/b"},
        {"http://h/a/..", nullptr, "http://h/"},
        {"http://h/a/.", nullptr, "http://h/a/"},
        {"http://h/../../x", nullptr, "http://h/x"},
        {"http://h/a/..\\b", nullptr, "http://h/b"},
        {"http://h/a b\"<>`{}|^", nullptr, "http://h/a%20b%22%3C%3E%60%7B%7D|%5E"},
        {"http://h/^?^#^", nullptr, "http://h/%5E?^#^"},  // '^' is encoded in paths only
        {"foo://h/a^b", nullptr, "foo://h/a%5Eb"},
        {"foo:/a^b", nullptr, "foo:/a%5Eb"},
        {"mailto:a^b", nullptr, "mailto:a^b"},  // an opaque path keeps it
        {"http://h/%zz%41", nullptr, "http://h/%zz%41"},
        {"http://h/ä?ä#ä", nullptr, "http://h/%C3%A4?%C3%A4#%C3%A4"},
        {"http://h/?a b\"<>'`{}", nullptr, "http://h/?a%20b%22%3C%3E%27`{}"},
        {"foo://h/?a b'", nullptr, "foo://h/?a%20b'"},  // ' is encoded in special queries only
        {"http://h/#a b\"<>`{}", nullptr, "http://h/#a%20b%22%3C%3E%60{}"},
        {"http://h?", nullptr, "http://h/?"},
        {"http://h#", nullptr, "http://h/#"},
        {"http://h/?#", nullptr, "http://h/?#"},
        {"foo:", nullptr, "foo:"},
        {"foo:/", nullptr, "foo:/"},
        {"foo:///", nullptr, "foo:///"},
        {"foo:\\\\h\\a", nullptr, "foo:\\\\h\\a"},
        // A path that would read back as a host is kept apart with "/.".
        {"foo:/.//x", nullptr, "foo:/.//x"},
        {"foo:/..//x", nullptr, "foo:/.//x"},
        {"web+demo:/.//not-a-host/", nullptr, "web+demo:/.//not-a-host/"},
    };
    check(cases);
}

TEST(Url, OpaquePaths)
{
    const Case cases[] = {
        {"mailto:a b", nullptr, "mailto:a b"},
        {"mailto:ä", nullptr, "mailto:%C3%A4"},
        {"data:text/plain,a b#c d", nullptr, "data:text/plain,a b#c%20d"},
        {"javascript:a%zz", nullptr, "javascript:a%zz"},
        {"javascript:alert(1)  ", nullptr, "javascript:alert(1)"},
        {"blob:https://h/uuid", nullptr, "blob:https://h/uuid"},
        {"urn:isbn:0451450523", nullptr, "urn:isbn:0451450523"},
        // A blank right before '?' or '#' is written %20; others stay.
        {"non-special:opaque  ?hi", nullptr, "non-special:opaque %20?hi"},
        {"non-special:opaque  #hi", nullptr, "non-special:opaque %20#hi"},
        {"non-special:a b ?c d", nullptr, "non-special:a b%20?c%20d"},
        {"non-special:a ?", nullptr, "non-special:a%20?"},
        {"non-special:a #", nullptr, "non-special:a%20#"},
        {"non-special: ?q", nullptr, "non-special:%20?q"},
        {"non-special:a \t?q", nullptr, "non-special:a%20?q"},  // the tab is dropped first
        {"non-special:a ? #", nullptr, "non-special:a%20?%20#"},
        {"non-special:a  ", nullptr, "non-special:a"},  // trailing blanks are trimmed
    };
    check(cases);
}

TEST(Url, FileUrls)
{
    const Case cases[] = {
        {"file:///C:/x", nullptr, "file:///C:/x"},
        {"file://C:/x", nullptr, "file:///C:/x"},
        {"file:///C|/x", nullptr, "file:///C:/x"},
        {"file:C:/x", nullptr, "file:///C:/x"},
        {"file:/C|\\x", nullptr, "file:///C:/x"},
        {"file://localhost/x", nullptr, "file:///x"},
        {"file://LOCALHOST/x", nullptr, "file:///x"},
        {"file://host/x", nullptr, "file://host/x"},
        {"file://ü/", nullptr, "file://xn--tda/"},
        {"file:///x/../../..", nullptr, "file:///"},
        {"file:///C:/../..", nullptr, "file:///C:/"},
        {"file:x", nullptr, "file:///x"},
        {"file:", nullptr, "file:///"},
        {"file://", nullptr, "file:///"},
        {"file://host:80/x", nullptr, "domain-invalid-code-point"},
    };
    check(cases);
}

TEST(Url, RelativeResolution)
{
    const char* web = "http://example.com/a/b/c?q#f";
    const char* site = "https://zelmar.be/app?x#y";
    const char* drive = "file:///C:/a/b";
    const Case cases[] = {
        {"d", web, "http://example.com/a/b/d"},
        {"../d", web, "http://example.com/a/d"},
        {"/d", web, "http://example.com/d"},
        {"//other/x", web, "http://other/x"},
        {"?x", web, "http://example.com/a/b/c?x"},
        {"#x", web, "http://example.com/a/b/c?q#x"},
        {"", web, "http://example.com/a/b/c?q"},
        {".", web, "http://example.com/a/b/"},
        {"..", web, "http://example.com/a/"},
        {"../../../..", web, "http://example.com/"},
        {"\\x", web, "http://example.com/x"},
        {"http:x", web, "http://example.com/a/b/x"},  // same special scheme: still relative
        {"https:x", web, "https://x/"},
        {":foo", web, "http://example.com/a/b/:foo"},
        {"//", web, "host-missing"},
        {"///x", web, "http://x/"},
        {"/a/../b", site, "https://zelmar.be/b"},
        {"/help", site, "https://zelmar.be/help"},
        {"/", site, "https://zelmar.be/"},
        {"//evil.example/x", site, "https://evil.example/x"},
        {"/x", drive, "file:///C:/x"},
        {"//h/x", drive, "file://h/x"},
        {"..", drive, "file:///C:/"},
        {"../..", drive, "file:///C:/"},
        {"?q", drive, "file:///C:/a/b?q"},
        {"D:/y", drive, "d:/y"},
        {"x", "file://h/a/b", "file://h/a/x"},
        {"r", "foo://h/p/q", "foo://h/p/r"},
        {"//g", "foo://h/p/q", "foo://g"},
        // The path state appends an empty segment after a final "..". (Node 20
        // answers "foo://h" here, unlike its answer for "/." and "/a/..".)
        {"/..", "foo://h/p/q", "foo://h/"},
        {"x", "foo:/a/b", "foo:/a/x"},
        {"../../x", "foo:/a/b", "foo:/x"},
        {"#f", "mailto:x@y", "mailto:x@y#f"},
        {"a", "mailto:x@y", "missing-scheme-non-relative-URL"},
        {"?q", "data:text/plain,x", "missing-scheme-non-relative-URL"},
        // Node 20 resolves these against the opaque path; a base with an opaque
        // path takes nothing but a fragment.
        {"a#b", "mailto:x@y", "missing-scheme-non-relative-URL"},
    };
    check(cases);
}

TEST(Url, TrimsAndDropsTabsAndNewlines)
{
    const Case cases[] = {
        {"  http://h/a  ", nullptr, "http://h/a"},
        {"\t\nhttp://h/\ta\nb\rc", nullptr, "http://h/abc"},
        {"\x01http://h/\x1F", nullptr, "http://h/"},
        {"ht\ntp://h\t/", nullptr, "http://h/"},
        {std::string_view("http://h/\0x", 11), nullptr, "http://h/%00x"},
        {std::string_view("\0http://h/", 10), nullptr, "http://h/"},
        {"http://h/ \x7F", nullptr, "http://h/%20%7F"},
    };
    check(cases);
}

TEST(Url, InvalidUtf8ReadsAsReplacementCharacters)
{
    const Case cases[] = {
        // A lone surrogate encoded as bytes: three bad bytes, three U+FFFD.
        {"http://h/\xED\xA0\x80", nullptr, "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        // A truncated sequence is one U+FFFD.
        {"http://h/\xE2\x82x", nullptr, "http://h/%EF%BF%BDx"},
        {"http://h/?\xFF", nullptr, "http://h/?%EF%BF%BD"},
        {"http://h/#\xC0\xAF", nullptr, "http://h/#%EF%BF%BD%EF%BF%BD"},
        {"foo://\xFF/", nullptr, "foo://%EF%BF%BD/"},
        {"http://\xFF/", nullptr, "domain-to-ASCII"},
        {"mailto:\xF4\x90\x80\x80", nullptr,
            "mailto:%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
    };
    check(cases);
}

TEST(Url, Parts)
{
    auto url = Url::parse("HTTPS://us%65r:pa:ss@Zelmar.BE:8443/a/./b/../c%2Fd?x=1&y#frag").value();
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(url.username(), "us%65r");
    EXPECT_EQ(url.password(), "pa%3Ass");
    EXPECT_EQ(url.host(), "zelmar.be");
    EXPECT_EQ(url.host_kind(), HostKind::domain);
    EXPECT_EQ(url.port(), 8443);
    EXPECT_EQ(url.port_or_default(), 8443);
    EXPECT_FALSE(url.has_opaque_path());
    EXPECT_EQ(url.path(), "/a/c%2Fd");
    EXPECT_EQ(url.path_segments().size(), 2u);
    EXPECT_EQ(url.query(), "x=1&y");
    EXPECT_EQ(url.fragment(), "frag");
    EXPECT_EQ(url.href(), "https://us%65r:pa%3Ass@zelmar.be:8443/a/c%2Fd?x=1&y#frag");
    EXPECT_EQ(url.href_without_fragment(), "https://us%65r:pa%3Ass@zelmar.be:8443/a/c%2Fd?x=1&y");
    EXPECT_TRUE(url.is_special());

    auto site = Url::parse("https://zelmar.be").value();
    EXPECT_EQ(site.path(), "/");
    EXPECT_EQ(site.port(), std::nullopt);
    EXPECT_EQ(site.port_or_default(), 443);
    EXPECT_EQ(site.query(), std::nullopt);
    EXPECT_EQ(site.fragment(), std::nullopt);

    auto empty_parts = Url::parse("http://h/?#").value();
    EXPECT_EQ(empty_parts.query(), "");
    EXPECT_EQ(empty_parts.fragment(), "");
    EXPECT_EQ(empty_parts.href_without_fragment(), "http://h/?");

    auto mail = Url::parse("mailto:x@y?subject=hi").value();
    EXPECT_TRUE(mail.has_opaque_path());
    EXPECT_EQ(mail.path(), "x@y");
    EXPECT_TRUE(mail.path_segments().empty());
    EXPECT_EQ(mail.host(), std::nullopt);
    EXPECT_EQ(mail.host_kind(), HostKind::none);
    EXPECT_EQ(mail.query(), "subject=hi");
    EXPECT_EQ(mail.port_or_default(), std::nullopt);

    auto deep_link = Url::parse("be.zelmar.desktop://auth/social?code=abc").value();
    EXPECT_EQ(deep_link.scheme(), "be.zelmar.desktop");
    EXPECT_EQ(deep_link.host(), "auth");
    EXPECT_EQ(deep_link.host_kind(), HostKind::opaque);
    EXPECT_EQ(deep_link.path(), "/social");

    auto trick = Url::parse("http://localhost:x@evil.example").value();
    EXPECT_EQ(trick.host(), "evil.example");
    EXPECT_EQ(trick.username(), "localhost");
    EXPECT_EQ(trick.password(), "x");

    EXPECT_EQ(Url::parse("http://[::1]:8000/").value().host_kind(), HostKind::ipv6);
    EXPECT_EQ(Url::parse("http://[::1]:8000/").value().host(), "[::1]");
    EXPECT_EQ(Url::parse("http://127.1/").value().host_kind(), HostKind::ipv4);
    EXPECT_EQ(Url::parse("file:///x").value().host_kind(), HostKind::empty);
    EXPECT_EQ(Url::parse("file:///x").value().host(), "");
}

TEST(Url, TryParseGivesTheFailureAsAValue)
{
    auto url = Url::try_parse("http://h:99999/");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), UrlFailure::port_out_of_range);
    EXPECT_EQ(url_failure_name(url.error()), "port-out-of-range");

    auto base = Url::parse("https://zelmar.be/a/b").value();
    EXPECT_EQ(Url::try_parse("../c", &base).value().href(), "https://zelmar.be/c");
    EXPECT_EQ(base.resolve("/help").value().href(), "https://zelmar.be/help");
    EXPECT_EQ(base.resolve("http://[").error().text, "IPv6-unclosed");
}

TEST(Url, Origins)
{
    struct OriginCase {
        std::string_view input, origin;
    };
    const OriginCase cases[] = {
        {"https://zelmar.be/x?y#z", "https://zelmar.be"},
        {"https://zelmar.be:443/", "https://zelmar.be"},
        {"https://zelmar.be:8443/", "https://zelmar.be:8443"},
        {"http://localhost:5173/app", "http://localhost:5173"},
        {"http://u:p@[::1]:8000/", "http://[::1]:8000"},
        {"ws://h/", "ws://h"},
        {"ftp://h:21/", "ftp://h"},
        {"blob:https://zelmar.be/3f2a", "https://zelmar.be"},
        {"blob:http://h:81/x", "http://h:81"},
        {"blob:ftp://h/x", "null"},
        {"blob:file:///x", "null"},
        {"blob:blob:https://h/x", "null"},
        {"blob:not a url", "null"},
        {"file:///C:/x", "null"},
        {"mailto:x@y", "null"},
        {"be.zelmar.desktop://auth/social", "null"},
        {"data:text/html,hi", "null"},
    };
    for (auto [input, want] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(Url::parse(input).value().origin().serialize(), want);
    }
}

TEST(Url, SameOrigin)
{
    auto site = Url::parse("https://zelmar.be/").value();
    auto same = [&](std::string_view other) { return site.same_origin(Url::parse(other).value()); };
    EXPECT_TRUE(same("https://ZELMAR.be:443/other?x"));
    EXPECT_TRUE(same("blob:https://zelmar.be/uuid"));
    EXPECT_FALSE(same("http://zelmar.be/"));
    EXPECT_FALSE(same("https://zelmar.be:444/"));
    EXPECT_FALSE(same("https://www.zelmar.be/"));
    EXPECT_FALSE(same("https://zelmar.be.evil.example/"));

    // Opaque origins are the same origin as nothing, not even an equal copy.
    auto mail = Url::parse("mailto:x@y").value();
    EXPECT_FALSE(mail.same_origin(mail));
    EXPECT_FALSE(Origin::opaque().same_origin(Origin::opaque()));
    EXPECT_TRUE(Origin::tuple("https", "zelmar.be", std::nullopt).same_origin(site.origin()));
}

TEST(Url, HugeInputsStayLinear)
{
    std::string long_path = "http://h/" + std::string(1 << 20, 'a');
    EXPECT_EQ(outcome(long_path, nullptr).size(), long_path.size());

    std::string dots = "http://h/";
    for (int i = 0; i < 100000; ++i)
        dots += "../";
    EXPECT_EQ(outcome(dots + "x", nullptr), "http://h/x");

    std::string long_port = "http://h:" + std::string(100000, '0') + "80/";
    EXPECT_EQ(outcome(long_port, nullptr), "http://h/");
    EXPECT_EQ(outcome("http://h:" + std::string(100000, '9') + "/", nullptr), "port-out-of-range");

    std::string long_number = "http://" + std::string(100000, '9') + "/";
    EXPECT_EQ(outcome(long_number, nullptr), "IPv4-out-of-range-part");

    std::string labels;
    for (int i = 0; i < 20000; ++i)
        labels += "b\xC3\xBC.";
    auto idn = Url::parse("http://" + labels + "example/");
    ASSERT_TRUE(idn) << idn.error().text;
    EXPECT_TRUE(idn->host()->starts_with("xn--b-eha.xn--b-eha."));

    std::string at_signs = "http://" + std::string(100000, '@') + "h/";
    auto user = Url::parse(at_signs);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->host(), "h");

    std::string brackets = "http://[" + std::string(100000, ':') + "]/";
    EXPECT_EQ(outcome(brackets, nullptr), "IPv6-multiple-compression");
}

// Random bytes, weighted towards the characters that steer the parser. Every
// input gives a URL or a failure, and every URL's href parses to itself.
TEST(Url, RandomBytesParseOrFailAndHrefsReparse)
{
    static constexpr std::string_view pieces[] = {"http:", "https:", "file:", "foo:", "blob:", "mailto:",
        "/", "//", "\\", "?", "#", "@", ":", "[", "]", ".", "..", "%2e", "%", "%41", "%ff", "0x", "1", "255",
        "65536", "a", "Z", "\xC3\xBC", "\xE2\x98\x83", "\xED\xA0\x80", "\xFF", " ", "\t", "C:", "c|", "xn--",
        "localhost", "\x00", "\x1F", "\x7F", "^", "|", "<", "'", "::1", "1.2.3.4"};
    std::mt19937 random(20260212);
    auto base = Url::parse("http://example.com/a/b?q#f").value();
    auto file_base = Url::parse("file:///C:/a/b").value();
    auto opaque_base = Url::parse("foo:/x/y").value();
    const Url* bases[] = {nullptr, &base, &file_base, &opaque_base};
    int parsed = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string input;
        int count = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) {
            if (random() % 4 == 0)
                input.push_back(static_cast<char>(random() % 256));
            else
                input += pieces[random() % std::size(pieces)];
        }
        const Url* chosen = bases[random() % std::size(bases)];
        auto url = Url::try_parse(input, chosen);
        if (!url)
            continue;
        ++parsed;
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again) << "input " << testing::PrintToString(input) << " href " << url->href() << ": "
                           << again.error().text;
        ASSERT_EQ(again->href(), url->href()) << "input " << testing::PrintToString(input);
    }
    EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace zelmar
