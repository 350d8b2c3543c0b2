// Text drawing with FreeType in a font that has CJK glyphs; UTF-8 input.
// Main thread only.
#pragma once

#include <string>
#include <vector>

#include "fmx/Types.h"

class TCanvas;

enum class TTextAlign { Center, Leading, Trailing };

// Decodes UTF-8; a malformed byte stands for itself as U+FFFD.
std::u32string Utf8ToCodePoints(const std::string& text);

// The font file in use: LUMEVO_FONT when set, else fontconfig's match for
// Chinese sans-serif, else a list of known paths. Raises Exception when none
// is found, or the found one does not load.
const std::string& FontFilePath();

// Width of one line of text, in pixels, at size (pixel height of the em).
float TextWidth(const std::string& text, float size);

// One line, vertically centred in rect and aligned across it; clipped to rect.
void DrawText(TCanvas& canvas, const TRectF& rect, const std::string& text, float size, TAlphaColor color,
              TTextAlign align = TTextAlign::Leading, float opacity = 1);

// The lines that text takes in width: broken at "\n", and where a line would
// grow too wide, after its last blank or, without one, between characters
// (as Chinese text breaks). A single character wider than width keeps a line.
std::vector<std::string> WrapText(const std::string& text, float size, float width);
// The distance between two lines of DrawTextLines at size.
float TextLineHeight(float size);
// Wrapped lines, one line height apart, the block centred in rect.
void DrawTextLines(TCanvas& canvas, const TRectF& rect, const std::string& text, float size, TAlphaColor color,
                   TTextAlign align = TTextAlign::Leading, float opacity = 1);
