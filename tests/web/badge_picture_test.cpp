/*
 * Checks the count badge drawn over the window icon: the label for a count, the 32 × 32 RGBA
 * picture pixel by pixel, where it sits on an icon, how it is scaled, and how it is composited
 * over the icon's own pixels. Pictures are read back in three ways. They are drawn as ASCII art,
 * read cell by cell against a digit font, or hashed as whole byte strings. Small helpers build
 * solid icons and read single pixels from both the fixed-size picture and a sized image.
 */
#include "badge/badge_picture.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace zelmar::badge {
namespace {

using Rgba = std::array<std::uint8_t, 4>;
// The only three colours the picture uses, as the art helper and the font test show: red disc,
// white glyph, transparent outside the disc.
constexpr Rgba red = {217, 45, 32, 255};
constexpr Rgba white = {255, 255, 255, 255};
constexpr Rgba clear = {0, 0, 0, 0};

// Reads pixel (x, y) from the picture, which is stored row-major with four bytes per pixel; with a
// 32-pixel side, (1, 2) starts at byte (2·32 + 1)·4 = 260.
Rgba pixel(const BadgePicture& picture, int x, int y)
{
    auto at = static_cast<std::size_t>((y * badge_side + x) * 4);
    return {picture[at], picture[at + 1], picture[at + 2], picture[at + 3]};
}

// Same reading for a sized image, using its own width as the row length; x and y must lie inside
// the image.
Rgba pixel(const RgbaImage& image, int x, int y)
{
    auto at = static_cast<std::size_t>((y * image.width + x) * 4);
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

// The picture as rows of '.' (transparent), 'o' (red) and '#' (white); any
// other colour shows as '?', so a stray byte cannot hide.
std::vector<std::string> art(const BadgePicture& picture)
{
    std::vector<std::string> rows;
    for (int y = 0; y < badge_side; ++y) {
        std::string row;
        for (int x = 0; x < badge_side; ++x) {
            Rgba p = pixel(picture, x, y);
            // Comparing whole RGBA values means a red with a wrong alpha also shows as '?'.
            row += p == clear ? '.' : p == red ? 'o' : p == white ? '#' : '?';
        }
        rows.push_back(row);
    }
    return rows;
}

// SHA-256 over all bytes of the picture, written as lowercase hex: 32 digest bytes give 64
// characters, the form of the golden strings below.
std::string sha256_hex(const BadgePicture& picture)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(picture.data(), picture.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Builds a width × height image where every pixel is colour, appended row after row.
RgbaImage filled(int width, int height, Rgba colour)
{
    RgbaImage image{width, height, {}};
    for (int i = 0; i < width * height; ++i)
        image.pixels.insert(image.pixels.end(), colour.begin(), colour.end());
    return image;
}

// Counts 1 to 9 show their digit, zero shows nothing, and anything from 10 up, including the
// largest 32-bit count, collapses to "9+".
TEST(BadgeText, DigitsThenNinePlus)
{
    struct Case { std::uint32_t count; std::string_view want; };
    const Case cases[] = {
        {0, ""}, {1, "1"}, {7, "7"}, {9, "9"}, {10, "9+"}, {12, "9+"}, {4000000000u, "9+"}, {UINT32_MAX, "9+"},
    };
    for (auto [count, want] : cases) {
        SCOPED_TRACE(count);
        EXPECT_EQ(badge_text(count), want);
    }
}

// No badge is drawn for zero, so callers must check the optional before using it.
TEST(BadgePicture, NoneForZero)
{
    EXPECT_FALSE(badge_picture(0).has_value());
}

// A single digit uses 4-pixel font cells: 3 × 5 cells make a 12 × 20 glyph, centred at x (32 −
// 12)/2 = 10 and y (32 − 20)/2 = 6, so the 7 spans x 10..21 and y 6..25.
TEST(BadgePicture, OneDigitInFourPixelSquares)
{
    const std::vector<std::string> seven = {
        "............oooooooo............",
        ".........oooooooooooooo.........",
        ".......oooooooooooooooooo.......",
        "......oooooooooooooooooooo......",
        ".....oooooooooooooooooooooo.....",
        "....oooooooooooooooooooooooo....",
        "...ooooooo############ooooooo...",
        "..oooooooo############oooooooo..",
        "..oooooooo############oooooooo..",
        ".ooooooooo############ooooooooo.",
        ".ooooooooooooooooo####ooooooooo.",
        ".ooooooooooooooooo####ooooooooo.",
        "oooooooooooooooooo####oooooooooo",
        "oooooooooooooooooo####oooooooooo",
        "oooooooooooooo####oooooooooooooo",
        "oooooooooooooo####oooooooooooooo",
        "oooooooooooooo####oooooooooooooo",
        "oooooooooooooo####oooooooooooooo",
        "oooooooooooooo####oooooooooooooo",
        "oooooooooooooo####oooooooooooooo",
        ".ooooooooooooo####ooooooooooooo.",
        ".ooooooooooooo####ooooooooooooo.",
        ".ooooooooooooo####ooooooooooooo.",
        "..oooooooooooo####oooooooooooo..",
        "..oooooooooooo####oooooooooooo..",
        "...ooooooooooo####ooooooooooo...",
        "....oooooooooooooooooooooooo....",
        ".....oooooooooooooooooooooo.....",
        "......oooooooooooooooooooo......",
        ".......oooooooooooooooooo.......",
        ".........oooooooooooooo.........",
        "............oooooooo............",
    };
    EXPECT_EQ(art(*badge_picture(7)), seven);
}

// "9+" shrinks to 3-pixel cells. The 9 is 9 × 15 pixels and the plus 9 × 9, with a 2-pixel gap: 9
// + 2 + 9 = 20 wide, starting at x 6. The 15-pixel height starts at y 8, since (32 − 15)/2 rounds
// down. Every count above 9 must give the identical picture.
TEST(BadgePicture, NinePlusInThreePixelSquares)
{
    const std::vector<std::string> nine_plus = {
        "............oooooooo............",
        ".........oooooooooooooo.........",
        ".......oooooooooooooooooo.......",
        "......oooooooooooooooooooo......",
        ".....oooooooooooooooooooooo.....",
        "....oooooooooooooooooooooooo....",
        "...oooooooooooooooooooooooooo...",
        "..oooooooooooooooooooooooooooo..",
        "..oooo#########ooooooooooooooo..",
        ".ooooo#########oooooooooooooooo.",
        ".ooooo#########oooooooooooooooo.",
        ".ooooo###ooo###ooooo###oooooooo.",
        "oooooo###ooo###ooooo###ooooooooo",
        "oooooo###ooo###ooooo###ooooooooo",
        "oooooo#########oo#########oooooo",
        "oooooo#########oo#########oooooo",
        "oooooo#########oo#########oooooo",
        "oooooooooooo###ooooo###ooooooooo",
        "oooooooooooo###ooooo###ooooooooo",
        "oooooooooooo###ooooo###ooooooooo",
        ".ooooo#########oooooooooooooooo.",
        ".ooooo#########oooooooooooooooo.",
        ".ooooo#########oooooooooooooooo.",
        "..oooooooooooooooooooooooooooo..",
        "..oooooooooooooooooooooooooooo..",
        "...oooooooooooooooooooooooooo...",
        "....oooooooooooooooooooooooo....",
        ".....oooooooooooooooooooooo.....",
        "......oooooooooooooooooooo......",
        ".......oooooooooooooooooo.......",
        ".........oooooooooooooo.........",
        "............oooooooo............",
    };
    for (std::uint32_t count : {10u, 12u, 4000000000u, UINT32_MAX}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(art(*badge_picture(count)), nine_plus);
    }
}

// Each digit read back from the picture, one font cell at a time (a 4 × 4 square
// from x 10, y 6): every cell must be wholly white or wholly red.
TEST(BadgePicture, EveryDigitInItsFontCells)
{
    // Each glyph lists five rows of three cells separated by '/', '#' for a white cell and '-' for
    // a red one; entry 0 is never read because digits start at 1.
    const std::array<std::string_view, 10> glyphs = {
        "", "-#-/##-/-#-/-#-/###", "###/--#/###/#--/###", "###/--#/###/--#/###", "#-#/#-#/###/--#/--#",
        "###/#--/###/--#/###", "###/#--/###/#-#/###", "###/--#/-#-/-#-/-#-", "###/#-#/###/#-#/###",
        "###/#-#/###/--#/###",
    };
    for (std::uint32_t digit = 1; digit <= 9; ++digit) {
        SCOPED_TRACE(digit);
        auto picture = *badge_picture(digit);
        std::string read;
        for (int row = 0; row < 5; ++row) {
            if (row > 0)
                read += '/';
            for (int column = 0; column < 3; ++column) {
                // The cell's top-left pixel sets the colour the other fifteen must match; ASSERT
                // stops at the first mixed cell.
                const Rgba first = pixel(picture, 10 + column * 4, 6 + row * 4);
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 4; ++x)
                        ASSERT_EQ(pixel(picture, 10 + column * 4 + x, 6 + row * 4 + y), first);
                read += first == white ? '#' : first == red ? '-' : '?';
            }
        }
        EXPECT_EQ(read, glyphs[digit]);
    }
}

TEST(BadgePicture, CornersClearCentreRed)
{
    // Includes a "9+" count, so the disc and rim are checked for both cell sizes.
    for (std::uint32_t count : {1u, 7u, 9u, 12u}) {
        SCOPED_TRACE(count);
        auto picture = *badge_picture(count);
        EXPECT_EQ(pixel(picture, 0, 0), clear);
        EXPECT_EQ(pixel(picture, 31, 31), clear);
        EXPECT_EQ(pixel(picture, 31, 0), clear);
        EXPECT_EQ(pixel(picture, 0, 31), clear);
        // The rim: (0, 12) is just inside the radius, (0, 11) just outside.
        EXPECT_EQ(pixel(picture, 0, 12), red);
        EXPECT_EQ(pixel(picture, 0, 11), clear);
        EXPECT_EQ(pixel(picture, 12, 31), red);
        EXPECT_EQ(pixel(picture, 11, 31), clear);
    }
    // The centre falls in the gap between "9" and "+"; every single digit has
    // its middle font cell, which covers it, set.
    auto nine_plus = *badge_picture(12);
    EXPECT_EQ(pixel(nine_plus, 15, 15), red);
    EXPECT_EQ(pixel(nine_plus, 16, 16), red);
    for (std::uint32_t digit = 1; digit <= 9; ++digit) {
        SCOPED_TRACE(digit);
        auto picture = *badge_picture(digit);
        EXPECT_EQ(pixel(picture, 15, 15), white);
        EXPECT_EQ(pixel(picture, 16, 16), white);
    }
}

// Checked by eye, scaled up, before these were written down.
TEST(BadgePicture, GoldenBytes)
{
    struct Case { std::uint32_t count; std::string_view sha256; };
    const Case cases[] = {
        {1, "a7ef4d280c7b01c5c3603b65f376ac2b55052d8c52c24f12d37c588f8e054d21"},
        {7, "0ca4c183358f16a24b9b034ab68e092dc5bec0305d0c0f5bf853bbb913b07fba"},
        {9, "3b63dc9971f48763ea91a00254714e27bebc2edb44a400b4211c2c15e5c28218"},
        {12, "0736f4611917e43490065cddaa800ebd5050f4f97eb58b8e3e59beb1895c7759"},
    };
    for (auto [count, want] : cases) {
        SCOPED_TRACE(count);
        auto picture = badge_picture(count);
        ASSERT_TRUE(picture.has_value());
        EXPECT_EQ(picture->size(), 4096u);
        EXPECT_EQ(sha256_hex(*picture), want);
    }
}

// The badge sits in the bottom-right corner with side equal to half the icon's, but at least 16
// and never larger than the icon. So 24 × 24 gets 16 at (8, 8), 10 × 10 gets the whole icon, and
// 64 × 32 gets 16 at (64 − 16, 32 − 16) = (48, 16).
TEST(BadgePlace, BottomRightQuarterNeverUnderSixteen)
{
    struct Case { int width, height; BadgePlace want; };
    const Case cases[] = {
        {10, 10, {0, 0, 10}},     {16, 16, {0, 0, 16}},       {24, 24, {8, 8, 16}},
        {32, 32, {16, 16, 16}},   {48, 48, {24, 24, 24}},     {64, 64, {32, 32, 32}},
        {256, 256, {128, 128, 128}}, {64, 32, {48, 16, 16}},
    };
    for (auto [width, height, want] : cases) {
        SCOPED_TRACE(fmt::format("{}x{}", width, height));
        BadgePlace got = badge_place(width, height);
        EXPECT_EQ(got.x, want.x);
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.side, want.side);
    }
}

// At the picture's own size, scaling returns the picture's bytes unchanged.
TEST(ScaledBadge, ThirtyTwoIsThePictureItself)
{
    auto picture = *badge_picture(12);
    RgbaImage same = scaled_badge(picture, 32);
    EXPECT_EQ(same.pixels, std::vector<std::uint8_t>(picture.begin(), picture.end()));
}

// Halving averages each 2 × 2 block of source pixels; the picture is drawn at 32, so output (x, y)
// covers source (2x..2x+1, 2y..2y+1).
TEST(ScaledBadge, AveragesInPremultipliedAlpha)
{
    auto picture = *badge_picture(7);
    RgbaImage half = scaled_badge(picture, 16);
    ASSERT_EQ(half.pixels.size(), 16u * 16u * 4u);
    EXPECT_EQ(pixel(half, 0, 0), clear);
    EXPECT_EQ(pixel(half, 2, 8), red);
    // The 7's bar is aligned to even pixels: white squares stay white.
    EXPECT_EQ(pixel(half, 6, 4), white);
    // A rim pixel is partly covered: pure red (transparent neighbours add no
    // black), with the covered share as alpha. Of its source pixels (8..9, 0..1)
    // only (9, 1) is red; of (6..7, 2..3) all but (6, 2).
    EXPECT_EQ(pixel(half, 4, 0), (Rgba{217, 45, 32, 64}));
    EXPECT_EQ(pixel(half, 3, 1), (Rgba{217, 45, 32, 191}));

    // Doubling makes each source pixel a 2 × 2 block.
    RgbaImage twice = scaled_badge(picture, 64);
    // Doubling repeats pixels rather than blending, so the comparison can be exact.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            ASSERT_EQ(pixel(twice, x, y), pixel(picture, x / 2, y / 2)) << x << "," << y;
}

// The picture holds only opaque or fully transparent pixels, so at an unscaled size compositing
// reduces to replacing the icon's pixel wherever the badge is not clear.
TEST(IconWithBadge, OverTheIconAtItsPlace)
{
    // A 64-pixel icon takes the picture unscaled in its bottom-right 32 × 32.
    const Rgba blue = {40, 90, 160, 255};
    auto picture = *badge_picture(3);
    auto icon = filled(64, 64, blue);
    auto badged = icon_with_badge(icon, 3);
    ASSERT_TRUE(badged.has_value());
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            Rgba want = blue;
            if (x >= 32 && y >= 32 && pixel(picture, x - 32, y - 32) != clear)
                want = pixel(picture, x - 32, y - 32);
            ASSERT_EQ(pixel(*badged, x, y), want) << x << "," << y;
        }
    }

    // Over a transparent icon the badge comes out as it is.
    auto on_clear = icon_with_badge(filled(32, 32, clear), 12);
    RgbaImage small = scaled_badge(*badge_picture(12), 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(pixel(*on_clear, 16 + x, 16 + y), pixel(small, x, y)) << x << "," << y;
    EXPECT_EQ(pixel(*on_clear, 15, 15), clear);
}

// Red channel traced: the blue's weight is 128·191/255 ≈ 95.9, so R = 217·64/(64 + 95.9) ≈ 86.9,
// rounded to 87.
TEST(IconWithBadge, StraightAlphaOver)
{
    // A quarter-covered rim pixel (alpha 64) over a half-transparent blue (alpha 128):
    // alpha = 64 + 128·(1 − 64/255) ≈ 160, and the colour is the red and the blue
    // weighted 64 : 128·(1 − 64/255), so (87, 18, 166).
    auto badged = icon_with_badge(filled(32, 32, {0, 0, 255, 128}), 7);
    ASSERT_TRUE(badged.has_value());
    // Source pixel of the 16-pixel badge (4, 0) sits at (20, 16) on the icon.
    EXPECT_EQ(pixel(*badged, 20, 16), (Rgba{87, 18, 166, 160}));
    EXPECT_EQ(pixel(*badged, 16, 16), (Rgba{0, 0, 255, 128}));  // badge transparent there
    // Maps to badge pixel (2, 8), which the halving test shows is fully red.
    EXPECT_EQ(pixel(*badged, 18, 24), red);                     // badge opaque there
}

// Count zero leaves the pixels exactly as given, even for a 24 × 24 icon.
TEST(IconWithBadge, ZeroLeavesTheIconAndBadSizesFail)
{
    auto icon = filled(24, 24, {1, 2, 3, 4});
    auto same = icon_with_badge(icon, 0);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->pixels, icon.pixels);

    // One byte short of width · height · 4.
    RgbaImage short_icon{24, 24, std::vector<std::uint8_t>(24 * 24 * 4 - 1)};
    // Its empty buffer does match its 0 × 0 size, yet it fails with the same text, so an empty
    // icon is rejected in its own right.
    RgbaImage empty_icon{0, 0, {}};
    for (const RgbaImage& bad : {short_icon, empty_icon}) {
        auto got = icon_with_badge(bad, 5);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().text, "the window icon's pixels do not match its size");
    }
}

// The launcher gets the true count, unlike the "9+" label, held as a 64-bit signed value so the
// largest 32-bit count stays positive. A zero count is sent as hidden.
TEST(LauncherCount, RealCountShownWhenNotZero)
{
    struct Case { std::uint32_t count; std::int64_t want; bool visible; };
    const Case cases[] = {{0, 0, false}, {1, 1, true}, {12, 12, true}, {UINT32_MAX, 4294967295, true}};
    for (auto [count, want, visible] : cases) {
        SCOPED_TRACE(count);
        LauncherCount got = launcher_count(count);
        EXPECT_EQ(got.app_uri, "application://be.zelmar.desktop.desktop");
        EXPECT_EQ(got.count, want);
        EXPECT_EQ(got.count_visible, visible);
    }
}

}  // namespace
}  // namespace zelmar::badge
