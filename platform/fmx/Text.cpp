/*
 * Turns UTF-8 text into code points and measures or draws it with one FreeType face, chosen at
 * first use from an environment variable, fontconfig or a few fixed paths. A single lazily built
 * font engine keeps that face, its current pixel size and two caches: coloured glyph bitmaps keyed
 * by character, size and colour, and advances keyed by character and size. Measuring, wrapping and
 * drawing all go through that engine. The face has only one current size, so every step that reads
 * size-dependent metrics sets the size first. Wrapping produces UTF-8 lines, which drawing then
 * lays out one line height apart.
 */
#include "fmx/Text.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <tuple>
#include <unistd.h>

#include "fmx/Bitmap.h"
#include "fmx/Canvas.h"
#include "rtl/SysUtils.h"

// The lead byte gives the sequence length, and each continuation byte adds six bits. For example,
// E4 B8 AD has length 3 and gives 0x4, then 0x138, then 0x4E2D.
std::u32string Utf8ToCodePoints(const std::string& text)
{
    std::u32string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        // A length of 0 marks a byte that cannot start a sequence, such as a lone continuation
        // byte 0x80.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        bool ok = len > 0 && i + len <= n;
        for (int k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // A bad or truncated sequence yields one U+FFFD and moves on by a single byte, so the
        // bytes that follow are decoded again on their own.
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

namespace {

// The environment variable, when set and not empty, wins without any check. Otherwise fontconfig
// is tried, then the fixed list, and the function throws only when all three give nothing.
std::string FindFontFile()
{
    if (const char* env = std::getenv("LUMEVO_FONT"); env && *env)
        return env;
    std::string found;
    if (FcInit()) {
        FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn"));
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result;
        if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
            FcLangSet* langs = nullptr;
            FcChar8* file = nullptr;
            // fontconfig always matches something; only a font that covers Chinese will do.
            if (FcPatternGetLangSet(match, FC_LANG, 0, &langs) == FcResultMatch &&
                FcLangSetHasLang(langs, reinterpret_cast<const FcChar8*>("zh-cn")) != FcLangDifferentLang &&
                FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch)
                found = reinterpret_cast<const char*>(file);
            // The file name points into match's storage, so it has been copied into found before
            // match is freed.
            FcPatternDestroy(match);
        }
        FcPatternDestroy(pattern);
    }
    if (!found.empty())
        return found;
    // Each path is taken only if it exists and is readable at this moment.
    for (const char* path : {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
                             "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                             "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"})
        if (::access(path, R_OK) == 0)
            return path;
    throw Exception("No font with Chinese glyphs found: install fonts-wqy-microhei or set LUMEVO_FONT");
}

// A rendered glyph placed relative to the pen and the baseline. A character that fails to load or
// has no ink keeps an empty bitmap and may still advance.
struct TGlyph {
    TBitmap Bitmap; // the colour, with the coverage as alpha
    int Left = 0;   // from the pen to the bitmap's left edge
    int Top = 0;    // from the baseline up to the bitmap's top edge
    float Advance = 0;
};

// Process-wide holder of the FreeType library and face, created on first use. If the constructor
// throws, the next call to Instance tries again.
class TFontEngine {
public:
    static TFontEngine& Instance()
    {
        static TFontEngine engine;
        return engine;
    }

    const std::string& Path() const { return FPath; }

    // FSize starts at 0 and PixelSize never returns less than 1, so the first call always sets the
    // face's size. Later calls with an unchanged size do nothing.
    void SetSize(int size)
    {
        if (size != FSize) {
            FT_Set_Pixel_Sizes(FFace, 0, static_cast<FT_UInt>(size));
            FSize = size;
        }
    }

    // FreeType metrics are in 26.6 fixed point, so 960 becomes 15 px. The descender is negative,
    // which is why callers subtract it to get a line height.
    float Ascender() const { return static_cast<float>(FFace->size->metrics.ascender) / 64.0f; }
    float Descender() const { return static_cast<float>(FFace->size->metrics.descender) / 64.0f; }

    // The returned reference points into FCache. Once the cache holds more than 4096 entries, it
    // is emptied before the next miss is added.
    const TGlyph& Glyph(char32_t cp, int size, TAlphaColor color)
    {
        const auto key = std::make_tuple(cp, size, color);
        if (auto it = FCache.find(key); it != FCache.end())
            return it->second;
        // Bounded: the app draws few sizes, colours and characters.
        if (FCache.size() > 4096)
            FCache.clear();
        SetSize(size);
        // The entry is made before loading, so a character that fails to load stays cached as an
        // empty glyph with zero advance and is not tried again.
        TGlyph& glyph = FCache[key];
        if (FT_Load_Char(FFace, cp, FT_LOAD_RENDER) != 0)
            return glyph;
        const FT_GlyphSlot slot = FFace->glyph;
        glyph.Left = slot->bitmap_left;
        glyph.Top = slot->bitmap_top;
        glyph.Advance = static_cast<float>(slot->advance.x) / 64.0f;
        const FT_Bitmap& src = slot->bitmap;
        // Only 8-bit grey bitmaps are copied. Other pixel modes, and blank glyphs such as a space,
        // keep an empty bitmap but their advance.
        if (src.width == 0 || src.rows == 0 || src.pixel_mode != FT_PIXEL_MODE_GRAY)
            return glyph;
        glyph.Bitmap.SetSize(static_cast<int>(src.width), static_cast<int>(src.rows));
        TBitmapData data;
        glyph.Bitmap.Map(TMapAccess::Write, data);
        const uint32_t rgb = color & 0x00FFFFFF;
        const uint32_t alpha = color >> 24;
        for (unsigned y = 0; y < src.rows; ++y)
            for (unsigned x = 0; x < src.width; ++x) {
                const uint32_t coverage = src.buffer[y * src.pitch + x];
                // The glyph's coverage scales the colour's own alpha. For example, coverage 128
                // with alpha 0x80 gives 128 * 128 / 255 = 64.
                data.SetPixel(static_cast<int>(x), static_cast<int>(y), rgb | ((coverage * alpha / 255) << 24));
            }
        glyph.Bitmap.Unmap(data);
        return glyph;
    }

    // The size is set before the cache lookup, so the face ends at this size even on a hit;
    // DrawText relies on this order. FT_LOAD_DEFAULT loads the outline without rendering it.
    float Advance(char32_t cp, int size)
    {
        SetSize(size);
        const auto key = std::make_pair(cp, size);
        if (auto it = FAdvances.find(key); it != FAdvances.end())
            return it->second;
        float advance = 0;
        if (FT_Load_Char(FFace, cp, FT_LOAD_DEFAULT) == 0)
            advance = static_cast<float>(FFace->glyph->advance.x) / 64.0f;
        // A failed load is cached as zero width.
        return FAdvances[key] = advance;
    }

private:
    // FindFontFile throws before FreeType is touched. A face that fails to load releases the
    // library here, because a destructor does not run for an object whose constructor threw.
    TFontEngine() : FPath(FindFontFile())
    {
        if (FT_Init_FreeType(&FLibrary) != 0)
            throw Exception("FreeType could not be initialised");
        if (FT_New_Face(FLibrary, FPath.c_str(), 0, &FFace) != 0) {
            FT_Done_FreeType(FLibrary);
            throw Exception("The font file " + FPath + " could not be loaded");
        }
    }
    ~TFontEngine()
    {
        FT_Done_Face(FFace);
        FT_Done_FreeType(FLibrary);
    }

    std::string FPath;
    FT_Library FLibrary = nullptr;
    FT_Face FFace = nullptr;
    int FSize = 0;
    std::map<std::tuple<char32_t, int, TAlphaColor>, TGlyph> FCache;
    std::map<std::pair<char32_t, int>, float> FAdvances;
};

// Rounds to whole pixels with 1 as the least value: 12.5 gives 13, and 0.3 gives 1.
int PixelSize(float size) { return std::max(1, static_cast<int>(std::lround(size))); }

} // namespace

const std::string& FontFilePath() { return TFontEngine::Instance().Path(); }

// Sums the advances with no kerning and no special case for "\n".
float TextWidth(const std::string& text, float size)
{
    auto& engine = TFontEngine::Instance();
    float width = 0;
    for (char32_t cp : Utf8ToCodePoints(text))
        width += engine.Advance(cp, PixelSize(size));
    return width;
}

// Aligns the text by its summed advance and centres the font's line box vertically. The glyphs are
// clipped to rect, and the canvas state is restored afterwards.
void DrawText(TCanvas& canvas, const TRectF& rect, const std::string& text, float size, TAlphaColor color,
              TTextAlign align, float opacity)
{
    if (text.empty() || rect.IsEmpty())
        return;
    auto& engine = TFontEngine::Instance();
    const int px = PixelSize(size);
    const float width = TextWidth(text, size);
    float pen = rect.Left;
    if (align == TTextAlign::Center)
        pen = rect.Left + (rect.Width() - width) / 2;
    else if (align == TTextAlign::Trailing)
        pen = rect.Right - width;
    // TextWidth leaves the face at this size; it is set again here because Ascender and Descender
    // read the face's current size.
    engine.SetSize(px);
    const float lineHeight = engine.Ascender() - engine.Descender();
    // With Top 0, Height 40, ascender 15 and descender -4, the line height is 19 and the baseline
    // is round(0 + 10.5 + 15) = 26.
    const float baseline = std::round(rect.Top + (rect.Height() - lineHeight) / 2 + engine.Ascender());
    const TCanvasSaveState state = canvas.SaveState();
    canvas.IntersectClipRect(rect);
    for (char32_t cp : Utf8ToCodePoints(text)) {
        const TGlyph& glyph = engine.Glyph(cp, px, color);
        if (!glyph.Bitmap.IsEmpty()) {
            // The pen keeps its fraction across glyphs, but each glyph is drawn at a whole pixel
            // so that its bitmap is not resampled.
            const float x = std::round(pen) + static_cast<float>(glyph.Left);
            const float y = baseline - static_cast<float>(glyph.Top);
            const auto w = static_cast<float>(glyph.Bitmap.Width());
            const auto h = static_cast<float>(glyph.Bitmap.Height());
            canvas.DrawBitmap(glyph.Bitmap, {0, 0, w, h}, {x, y, x + w, y + h}, opacity, true);
        }
        // Glyphs with empty bitmaps still move the pen.
        pen += glyph.Advance;
    }
    canvas.RestoreState(state);
}

namespace {

// Encodes cps[from, to) back to UTF-8 by value range: 1 byte below 0x80, 2 below 0x800, 3 below
// 0x10000, and 4 otherwise.
std::string ToUtf8(const std::u32string& cps, size_t from, size_t to)
{
    std::string out;
    for (size_t i = from; i < to; ++i) {
        const char32_t c = cps[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

} // namespace

// Empty text gives one empty line, and a trailing "\n" adds an empty last line. This is because
// start may equal the size.
std::vector<std::string> WrapText(const std::string& text, float size, float width)
{
    auto& engine = TFontEngine::Instance();
    const int px = PixelSize(size);
    const std::u32string cps = Utf8ToCodePoints(text);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= cps.size()) {
        size_t i = start;
        size_t lastBlank = std::u32string::npos;
        float w = 0;
        while (i < cps.size() && cps[i] != U'\n') {
            const float advance = engine.Advance(cps[i], px);
            // The first character of a line is always taken, so a line always makes progress. With
            // a width of 100 and advances of 30, "aaaa" breaks before the fourth character: "aaa",
            // then "a".
            if (w + advance > width && i > start)
                break;
            if (cps[i] == U' ')
                lastBlank = i;
            w += advance;
            ++i;
        }
        if (i >= cps.size() || cps[i] == U'\n') {
            lines.push_back(ToUtf8(cps, start, i));
            start = i + 1;
            continue;
        }
        // Too wide: break after the last blank, else before this character.
        size_t end = lastBlank != std::u32string::npos && lastBlank > start ? lastBlank : i;
        if (cps[i] == U' ')
            end = i;
        lines.push_back(ToUtf8(cps, start, end));
        // The blank at the break is dropped from both lines. "ab cd", broken at the d, gives "ab"
        // and then starts the next line at "c".
        start = end < cps.size() && cps[end] == U' ' ? end + 1 : end;
    }
    return lines;
}

// Rounded up, so lines stacked at this step never overlap their font boxes.
float TextLineHeight(float size)
{
    auto& engine = TFontEngine::Instance();
    engine.SetSize(PixelSize(size));
    return std::ceil(engine.Ascender() - engine.Descender());
}

void DrawTextLines(TCanvas& canvas, const TRectF& rect, const std::string& text, float size, TAlphaColor color,
                   TTextAlign align, float opacity)
{
    const std::vector<std::string> lines = WrapText(text, size, rect.Width());
    const float lineHeight = TextLineHeight(size);
    // When the lines are taller than rect, top lies above rect.Top and the outer clip cuts off
    // both the top and the bottom of the block.
    float top = rect.Top + (rect.Height() - lineHeight * static_cast<float>(lines.size())) / 2;
    const TCanvasSaveState state = canvas.SaveState();
    canvas.IntersectClipRect(rect);
    for (const std::string& line : lines) {
        DrawText(canvas, {rect.Left, top, rect.Right, top + lineHeight}, line, size, color, align, opacity);
        top += lineHeight;
    }
    canvas.RestoreState(state);
}
