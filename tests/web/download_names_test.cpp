#include "bridge/download_names.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zelmar::bridge {
namespace {

using namespace std::string_view_literals;

TEST(FileNameFromHeader, PercentDecodesVisibleAscii)
{
    struct Case { std::optional<std::string_view> value; std::string_view want; };
    const Case cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {"Attest%202024.pdf", "Attest 2024.pdf"},
        {"%41%62c.PDF", "Abc.PDF"},
        {"%c3%A9t%C3%a9.pdf", "été.pdf"},
        // Only "%" with two hexadecimal digits is an escape; "+" is no space.
        {"a+b.pdf", "a+b.pdf"},
        {"100%.pdf", "100%.pdf"},
        {"%zz%4.pdf", "%zz%4.pdf"},
        {"end%4", "end%4"},
        {"end%", "end%"},
        {"tab\there.pdf", "tab\there.pdf"},
        // Decoded bytes are passed on as they are; cleaning the name deals with them.
        {"..%2F..%2Fx.pdf", "../../x.pdf"},
        {"a%00b%0A.pdf", "a\0b\n.pdf"sv},
        // Bytes that are not UTF-8: one U+FFFD per broken part.
        {"%FF.pdf", "\uFFFD.pdf"},
        {"%E2%82.pdf", "\uFFFD.pdf"},
        {"%F0%80.pdf", "\uFFFD\uFFFD.pdf"},
        {"%ED%A0%80.pdf", "\uFFFD\uFFFD\uFFFD.pdf"},
        {"%C0%AF.pdf", "\uFFFD\uFFFD.pdf"},
        {"%F4%90%80%80.pdf", "\uFFFD\uFFFD\uFFFD\uFFFD.pdf"},
        {"%F0%9F%93%84.pdf", "\U0001F4C4.pdf"},
        // A value that was not percent-encoded at all is no name.
        {"\xC3\xA9t\xC3\xA9.pdf", ""},
        {"a\r\nb.pdf", ""},
        {"a\x7f.pdf", ""},
        {"a\0b.pdf"sv, ""},
    };
    for (const auto& [value, want] : cases) {
        SCOPED_TRACE(value ? std::string(*value) : "(missing)");
        EXPECT_EQ(file_name_from_header(value), want);
    }
}

TEST(CleanFileName, KeepsOnlyAPlainDocumentName)
{
    struct Case { std::string_view proposed; std::optional<std::string_view> want; };
    const Case cases[] = {
        {"Attest 2024.PDF", "Attest 2024.pdf"},
        {"archive.tar.zip", "archive.tar.zip"},
        {"Report.PdF", "Report.pdf"},
        {"été.json", "été.json"},
        {"\uFFFD.pdf", "\uFFFD.pdf"},
        {"\xFF.pdf", "\uFFFD.pdf"},  // not UTF-8 to begin with
        // Folders of any kind are cut off: only the last part is a name.
        {"..\\x/Report.pdf", "Report.pdf"},
        {"../../etc/passwd.txt", "passwd.txt"},
        {"C:\\Users\\x\\a.csv", "a.csv"},
        {"/tmp/", std::nullopt},
        {"..", std::nullopt},
        {"../..", std::nullopt},
        {"\\", std::nullopt},
        {"", std::nullopt},
        // A leading full stop is part of the stem; the name still stays in its folder.
        {"..pdf", "..pdf"},
        // Control characters and <>:"|?* go.
        {"a: b?.txt", "a b.txt"},
        {"a<b>c:d\"e|f?g*h.xlsx", "abcdefgh.xlsx"},
        {"a\0b\x1f\x7f\u0085\u009f.pdf"sv, "ab.pdf"},
        {"re\nport.pdf", "report.pdf"},
        {"Report.p\tdf", "Report.pdf"},
        // Trimming: white space, then full stops at the end, then white space again.
        {"x.pdf...", "x.pdf"},
        {"notes.txt  ", "notes.txt"},
        {"report .heic", "report.heic"},
        {"\u00A0 name .pdf\u3000", "name.pdf"},
        {"report.pdf. ", "report.pdf"},
        {"report.pdf . .", std::nullopt},
        // The extension must be one of the fourteen, exactly after the last full stop.
        {".pdf", std::nullopt},
        {" .pdf", std::nullopt},
        {"setup.exe", std::nullopt},
        {"page.html", std::nullopt},
        {"data.tar.gz", std::nullopt},
        {"report", std::nullopt},
        {"report. pdf", std::nullopt},
        {"Report.\uFF30\uFF24\uFF26", std::nullopt},  // full-width PDF is not lowered
        {"a.csv", "a.csv"},   {"a.zip", "a.zip"},     {"a.txt", "a.txt"},   {"a.prn", "a.prn"},
        {"a.xml", "a.xml"},   {"a.png", "a.png"},     {"a.jpg", "a.jpg"},   {"a.gif", "a.gif"},
        {"a.json", "a.json"}, {"a.XLSX", "a.xlsx"},   {"a.jpeg", "a.jpeg"}, {"a.webp", "a.webp"},
        {"a.heic", "a.heic"},
    };
    for (const auto& [proposed, want] : cases) {
        SCOPED_TRACE(proposed);
        auto got = clean_file_name(proposed);
        EXPECT_EQ(got, want ? std::optional<std::string>(*want) : std::nullopt);
    }
}

// Whatever the proposed name, a cleaned one is a single plain component.
TEST(CleanFileName, NeverLeavesTheFolder)
{
    const std::string_view nasty[] = {
        "../x.pdf", "..\\x.pdf", "x/../../y.pdf", "%2e%2e/x.pdf", "a\0/../b.pdf"sv, "\u2215etc\u2215x.pdf",
        "...pdf", "./.pdf", "x.pdf/..", "x.pdf\\", ". ..pdf",
    };
    for (std::string_view proposed : nasty) {
        SCOPED_TRACE(proposed);
        auto got = clean_file_name(proposed);
        if (!got)
            continue;
        EXPECT_NE(*got, ".");
        EXPECT_NE(*got, "..");
        EXPECT_EQ(got->find_first_of("/\\"sv), std::string::npos);
        EXPECT_EQ(got->find('\0'), std::string::npos);
    }
}

}  // namespace
}  // namespace zelmar::bridge
