/*
 * Draws the badge into a fixed 32-pixel RGBA picture and fits it onto window icons of any size.
 * badge_picture paints a disc, then the text from badge_text in a built-in 3 × 5 font;
 * scaled_badge resamples that picture by area coverage to the side badge_place picks;
 * icon_with_badge lays the result over the icon's bottom-right corner. A count of 0 draws nothing
 * at every step.
 */
#include "badge/badge_picture.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>

namespace zelmar::badge {
namespace {

constexpr std::array<std::uint8_t, 4> disc_red = {217, 45, 32, 255};
constexpr std::array<std::uint8_t, 4> digit_white = {255, 255, 255, 255};

// Smaller than this, a badge on a window icon is a red dot with a blur in it.
constexpr int smallest_icon_badge = 16;

// Each glyph is 3 columns by 5 rows; a row is 3 bits, 4 the left column, 1 the right.
using Glyph = std::array<std::uint8_t, 5>;
constexpr std::array<Glyph, 10> digit_glyphs = {{
    {7, 5, 5, 5, 7},  // 0
    {2, 6, 2, 2, 7},  // 1
    {7, 1, 7, 4, 7},  // 2
    {7, 1, 7, 1, 7},  // 3
    {5, 5, 7, 1, 1},  // 4
    {7, 4, 7, 1, 7},  // 5
    {7, 4, 7, 5, 7},  // 6
    {7, 1, 2, 2, 2},  // 7
    {7, 5, 7, 5, 7},  // 8
    {7, 5, 7, 1, 7},  // 9
}};
constexpr Glyph plus_glyph = {0, 2, 7, 2, 0};

// Any character other than a digit is drawn with the plus glyph, which is how the "+" of "9+" gets
// its shape.
const Glyph& glyph_for(char c)
{
    if (c >= '0' && c <= '9')
        return digit_glyphs[static_cast<std::size_t>(c - '0')];
    return plus_glyph;
}

void put_pixel(BadgePicture& picture, int x, int y, const std::array<std::uint8_t, 4>& rgba)
{
    // Byte offset of the pixel: rows of badge_side pixels, 4 bytes each, with no bounds check, so
    // callers keep x and y inside 0 to 31.
    auto at = static_cast<std::size_t>((y * badge_side + x) * 4);
    std::copy(rgba.begin(), rgba.end(), picture.begin() + static_cast<std::ptrdiff_t>(at));
}

void draw_disc(BadgePicture& picture)
{
    // Pixel centres within the radius, in single precision so that the rim
    // comes out the same on every machine.
    for (int y = 0; y < badge_side; ++y) {
        for (int x = 0; x < badge_side; ++x) {
            // Centre (16, 16), and 256 is 16 squared, so the disc touches all four edges; the
            // corner pixels stay all zero, that is, transparent.
            float dx = static_cast<float>(x) + 0.5f - 16.0f;
            float dy = static_cast<float>(y) + 0.5f - 16.0f;
            if (dx * dx + dy * dy <= 256.0f)
                put_pixel(picture, x, y, disc_red);
        }
    }
}

void draw_text(BadgePicture& picture, std::string_view text)
{
    const int n = static_cast<int>(text.size());
    // One character at scale 4 is 12 × 20 pixels: left = (32 − 12) / 2 = 10, top = (32 − 20) / 2 =
    // 6. Two at scale 3 take 3·3·2 + 2 = 20 columns: left = 6, top = (32 − 15) / 2 = 8 by integer
    // division.
    const int scale = n == 1 ? 4 : 3;
    const int gap = 2;
    const int left = (badge_side - (3 * scale * n + gap * (n - 1))) / 2;
    const int top = (badge_side - 5 * scale) / 2;
    for (int i = 0; i < n; ++i) {
        const Glyph& glyph = glyph_for(text[static_cast<std::size_t>(i)]);
        const int x0 = left + i * (3 * scale + gap);
        for (int row = 0; row < 5; ++row) {
            for (int column = 0; column < 3; ++column) {
                // Column 0 tests bit 4, column 2 tests bit 1, matching the glyph rows'
                // left-to-right bit order.
                if ((glyph[static_cast<std::size_t>(row)] & (4 >> column)) == 0)
                    continue;
                for (int y = 0; y < scale; ++y)
                    for (int x = 0; x < scale; ++x)
                        put_pixel(picture, x0 + column * scale + x, top + row * scale + y, digit_white);
            }
        }
    }
}

// Which source pixels of a row of `from` pixels cover destination pixel `i` of
// a row of `to` pixels, with the length of each overlap in source pixels.
struct Span {
    int source;
    double weight;
};
std::vector<std::vector<Span>> coverage(int from, int to)
{
    // From 32 to 24 the ratio is 4/3, so destination 1 spans source 1.33 to 2.67 and gets source 1
    // and source 2, each with weight 0.67. From 32 to 32 each destination gets exactly one source
    // with weight 1.
    const double ratio = static_cast<double>(from) / to;
    std::vector<std::vector<Span>> spans(static_cast<std::size_t>(to));
    for (int i = 0; i < to; ++i) {
        const double low = i * ratio;
        const double high = (i + 1) * ratio;
        for (int s = static_cast<int>(low); s < from && s < high; ++s) {
            double weight = std::min(high, s + 1.0) - std::max(low, static_cast<double>(s));
            // A zero-width overlap is dropped, so a span list never holds weights of 0.
            if (weight > 0)
                spans[static_cast<std::size_t>(i)].push_back({s, weight});
        }
    }
    return spans;
}

std::uint8_t to_byte(double unit)
{
    // Clamping first keeps rounding error just outside 0 to 1 from wrapping around in the byte
    // cast.
    return static_cast<std::uint8_t>(std::lround(std::clamp(unit, 0.0, 1.0) * 255.0));
}

}  // namespace

std::string badge_text(std::uint32_t count)
{
    if (count == 0)
        return {};
    // Any count from 10 upwards is the same two characters, which is why the main-thread caller
    // caps counts at 10 when comparing pictures.
    if (count > 9)
        return "9+";
    return std::string(1, static_cast<char>('0' + count));
}

std::optional<BadgePicture> badge_picture(std::uint32_t count)
{
    if (count == 0)
        return std::nullopt;
    BadgePicture picture{};
    draw_disc(picture);
    draw_text(picture, badge_text(count));
    return picture;
}

BadgePlace badge_place(int icon_width, int icon_height)
{
    const int shorter = std::min(icon_width, icon_height);
    // Shorter side 40 gives max(20, 16) = 20; 24 gives max(12, 16) = 16; 10 gives max(5, 10) = 10,
    // the whole icon.
    const int side = std::max(shorter / 2, std::min(shorter, smallest_icon_badge));
    return {icon_width - side, icon_height - side, side};
}

RgbaImage scaled_badge(const BadgePicture& picture, int side)
{
    RgbaImage out{side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4)};
    const auto spans = coverage(badge_side, side);
    // Each destination pixel's weights add up to ratio squared, so dividing the summed alpha by
    // this gives the average coverage.
    const double area = (static_cast<double>(badge_side) / side) * (static_cast<double>(badge_side) / side);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            double alpha = 0;
            std::array<double, 3> colour{};  // premultiplied
            for (const Span& row : spans[static_cast<std::size_t>(y)]) {
                for (const Span& column : spans[static_cast<std::size_t>(x)]) {
                    const auto* p = &picture[static_cast<std::size_t>((row.source * badge_side + column.source) * 4)];
                    const double weight = row.weight * column.weight;
                    const double a = p[3] / 255.0;
                    alpha += weight * a;
                    for (std::size_t c = 0; c < 3; ++c)
                        colour[c] += weight * a * (p[c] / 255.0);
                }
            }
            auto* q = &out.pixels[static_cast<std::size_t>((y * side + x) * 4)];
            if (alpha <= 0)
                continue;  // stays transparent black
            for (std::size_t c = 0; c < 3; ++c)
                q[c] = to_byte(colour[c] / alpha);
            q[3] = to_byte(alpha / area);
        }
    }
    return out;
}

Result<RgbaImage> icon_with_badge(const RgbaImage& icon, std::uint32_t count)
{
    // Checked before any indexing, since the copy below writes through offsets computed from width
    // and height.
    if (icon.width <= 0 || icon.height <= 0
        || icon.pixels.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
        return fail("the window icon's pixels do not match its size");
    RgbaImage out = icon;
    auto picture = badge_picture(count);
    if (!picture)
        return out;
    const BadgePlace place = badge_place(icon.width, icon.height);
    const RgbaImage badge = scaled_badge(*picture, place.side);
    for (int y = 0; y < place.side; ++y) {
        for (int x = 0; x < place.side; ++x) {
            const auto* s = &badge.pixels[static_cast<std::size_t>((y * place.side + x) * 4)];
            auto* d = &out.pixels[(static_cast<std::size_t>(place.y + y) * static_cast<std::size_t>(icon.width)
                                      + static_cast<std::size_t>(place.x + x))
                                  * 4];
            const double source_alpha = s[3] / 255.0;
            // The share of the icon's own alpha the badge pixel leaves showing; colour is then the
            // alpha-weighted mix of both, divided back to straight alpha.
            const double below = (d[3] / 255.0) * (1 - source_alpha);
            const double alpha = source_alpha + below;
            if (alpha <= 0) {
                std::fill(d, d + 4, std::uint8_t{0});
                continue;
            }
            for (std::size_t c = 0; c < 3; ++c)
                d[c] = to_byte((s[c] / 255.0 * source_alpha + d[c] / 255.0 * below) / alpha);
            d[3] = to_byte(alpha);
        }
    }
    return out;
}

LauncherCount launcher_count(std::uint32_t count)
{
    // The launcher gets the exact count, and count_visible is false only for 0.
    return {"application://be.zelmar.desktop.desktop", static_cast<std::int64_t>(count), count != 0};
}

}  // namespace zelmar::badge
