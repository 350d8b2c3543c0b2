/*
 * Implements painting and setters for the standard controls. The text and fill setters share
 * ChangeAndRepaint, which repaints only when the value actually changes. Every change to the track
 * bar's value, whether from SetValue, a Min, Max or Frequency change, or the mouse, passes through
 * ChangeValue and Normalized. OnChange therefore fires only when the stored value moves. The mouse
 * handlers turn X into a value with ValueAt, and Paint turns the value back into a thumb position
 * with PositionOf.
 */
#include "fmx/StdCtrls.h"

#include <cmath>

#include "fmx/Canvas.h"

namespace {

template <class T>
void ChangeAndRepaint(TControl& control, T& field, const T& value)
{
    if (field != value) {
        field = value;
        control.Repaint();
    }
}

} // namespace

void TTextControl::SetText(const std::string& value) { ChangeAndRepaint(*this, FText, value); }
void TTextControl::SetFontSize(float value) { ChangeAndRepaint(*this, FFontSize, value); }
void TTextControl::SetFontColor(TAlphaColor value) { ChangeAndRepaint(*this, FFontColor, value); }
void TTextControl::SetTextAlign(TTextAlign value) { ChangeAndRepaint(*this, FTextAlign, value); }

void TTextControl::PaintText()
{
    DrawText(*Canvas(), LocalRect(), FText, FFontSize, FFontColor, FTextAlign, AbsoluteOpacity());
}

TLabel::TLabel(TComponent* AOwner) : TTextControl(AOwner) { SetHitTest(false); }

TButton::TButton(TComponent* AOwner) : TTextControl(AOwner) { SetTextAlign(TTextAlign::Center); }

void TButton::Paint()
{
    const float opacity = AbsoluteOpacity();
    const TRectF r = LocalRect();
    Canvas()->FillRect(r, opacity, 0xFFB0B0B0);
    TRectF inner = r;
    // Drawing the inner area 1 pixel smaller leaves a 1-pixel grey border.
    inner.Inflate(-1, -1);
    Canvas()->FillRect(inner, opacity, 0xFFF8F8F8);
    PaintText();
}

void TPanel::SetFillColor(TAlphaColor value) { ChangeAndRepaint(*this, FFillColor, value); }

void TPanel::Paint() { Canvas()->FillRect(LocalRect(), AbsoluteOpacity(), FFillColor); }

TTrackBar::TTrackBar(TComponent* AOwner) : TControl(AOwner) {}

float TTrackBar::Normalized(float value) const
{
    // NaN becomes Min.
    if (std::isnan(value))
        value = FMin;
    value = std::clamp(value, FMin, FMax);
    if (FFrequency > 0) {
        // The step is computed in double. Example: Min 0, Max 10, Frequency 3 and value 8 give
        // round(2.67) = 3, so 9.
        const double steps = std::round((static_cast<double>(value) - FMin) / FFrequency);
        // A step rounded past Max is clamped. With Frequency 4 and value 10, round(2.5) = 3 gives
        // 12, which becomes 10, off the step grid.
        value = std::clamp(static_cast<float>(FMin + steps * FFrequency), FMin, FMax);
    }
    return value;
}

void TTrackBar::ChangeValue(float value)
{
    value = Normalized(value);
    // An unchanged normalized value neither repaints nor raises OnChange.
    if (value == FValue)
        return;
    FValue = value;
    Repaint();
    if (OnChange)
        OnChange(this);
}

void TTrackBar::SetValue(float value) { ChangeValue(value); }

void TTrackBar::SetMin(float value)
{
    FMin = value;
    // Raising Min above Max drags Max along. The value is then renormalized: with Value 2,
    // SetMin(5) moves it to 5 and raises OnChange.
    if (FMax < FMin)
        FMax = FMin;
    ChangeValue(FValue);
    Repaint();
}

void TTrackBar::SetMax(float value)
{
    FMax = value;
    if (FMin > FMax)
        FMin = FMax;
    ChangeValue(FValue);
    Repaint();
}

void TTrackBar::SetFrequency(float value)
{
    // A negative frequency counts as 0, meaning no snapping.
    FFrequency = std::max(0.0f, value);
    ChangeValue(FValue);
}

float TTrackBar::ValueAt(float X) const
{
    const float track = Width() - ThumbSize;
    if (track <= 0)
        return FMin;
    // Example: at Width 220 the track is 200, so X 110 gives t = 0.5, which is 5 on a 0..10 bar. A
    // bar no wider than the thumb always gives Min.
    const float t = std::clamp((X - ThumbSize / 2) / track, 0.0f, 1.0f);
    return FMin + t * (FMax - FMin);
}

float TTrackBar::PositionOf(float value) const
{
    const float range = FMax - FMin;
    // When Min equals Max, the thumb sits at the left end, ThumbSize / 2.
    const float t = range > 0 ? (value - FMin) / range : 0;
    return ThumbSize / 2 + t * std::max(0.0f, Width() - ThumbSize);
}

void TTrackBar::MouseDown(TMouseButton Button, TShiftState Shift, float X, float Y)
{
    // The base handler runs first, so OnMouseDown comes before the thumb moves.
    TControl::MouseDown(Button, Shift, X, Y);
    if (Button == mbLeft) {
        FTracking = true;
        ChangeValue(ValueAt(X));
    }
}

void TTrackBar::MouseMove(TShiftState Shift, float X, float Y)
{
    TControl::MouseMove(Shift, X, Y);
    if (FTracking)
        ChangeValue(ValueAt(X));
}

void TTrackBar::MouseUp(TMouseButton Button, TShiftState Shift, float X, float Y)
{
    if (Button == mbLeft && FTracking) {
        FTracking = false;
        // The release point sets the final value before tracking ends.
        ChangeValue(ValueAt(X));
    }
    TControl::MouseUp(Button, Shift, X, Y);
}

void TTrackBar::Paint()
{
    const float opacity = AbsoluteOpacity();
    const float cy = Height() / 2;
    const float thumb = PositionOf(FValue);
    // The track is 4 pixels high around the centre line, blue up to the thumb, with a 20-pixel
    // knob outlined by 1 pixel of grey.
    Canvas()->FillRect({ThumbSize / 2, cy - 2, Width() - ThumbSize / 2, cy + 2}, opacity, 0xFFB8B8B8);
    Canvas()->FillRect({ThumbSize / 2, cy - 2, thumb, cy + 2}, opacity, 0xFF2F80ED);
    TRectF knob(thumb - ThumbSize / 2, cy - ThumbSize / 2, thumb + ThumbSize / 2, cy + ThumbSize / 2);
    Canvas()->FillRect(knob, opacity, 0xFF9A9A9A);
    knob.Inflate(-1, -1);
    Canvas()->FillRect(knob, opacity, TAlphaColors::White);
}
