// The standard controls: labels, buttons, layouts, panels, track bars, and the
// style book (which carries no behaviour here).
#pragma once

#include <string>

#include "fmx/Controls.h"
#include "fmx/Text.h"

class TStyleBook : public TComponent {
public:
    using TComponent::TComponent;
};

// Text settings shared by the text controls; any change repaints.
class TTextControl : public TControl {
public:
    using TControl::TControl;

    const std::string& Text() const { return FText; }
    void SetText(const std::string& value);
    float FontSize() const { return FFontSize; }
    void SetFontSize(float value);
    TAlphaColor FontColor() const { return FFontColor; }
    void SetFontColor(TAlphaColor value);
    TTextAlign TextAlign() const { return FTextAlign; }
    void SetTextAlign(TTextAlign value);
    // A style name; looks are fixed here, so it only keeps the name.
    const std::string& StyleLookup() const { return FStyleLookup; }
    void SetStyleLookup(const std::string& value) { FStyleLookup = value; }

protected:
    void PaintText();

private:
    std::string FText;
    float FFontSize = 12;
    TAlphaColor FFontColor = TAlphaColors::Black;
    TTextAlign FTextAlign = TTextAlign::Leading;
    std::string FStyleLookup;
};

// Takes no hits by default, like a label should: taps go to what lies below.
class TLabel : public TTextControl {
public:
    explicit TLabel(TComponent* AOwner);

protected:
    void Paint() override { PaintText(); }
};

class TButton : public TTextControl {
public:
    explicit TButton(TComponent* AOwner);

protected:
    void Paint() override;
};

// Groups and places controls; draws nothing and, like a label, lets taps
// through to what lies below.
class TLayout : public TControl {
public:
    explicit TLayout(TComponent* AOwner) : TControl(AOwner) { SetHitTest(false); }
};

class TPanel : public TControl {
public:
    using TControl::TControl;
    TAlphaColor FillColor() const { return FFillColor; }
    void SetFillColor(TAlphaColor value);

protected:
    void Paint() override;

private:
    TAlphaColor FFillColor = 0xFFE0E0E0;
};

enum class TOrientation { Horizontal, Vertical };

// A horizontal track bar. Value stays within Min..Max and, with a Frequency
// above 0, on the steps Min + k * Frequency. OnChange follows every change of
// Value, made by code or by the mouse. A press first raises OnMouseDown, then
// moves the thumb to the pressed point; dragging moves it along.
class TTrackBar : public TControl {
public:
    explicit TTrackBar(TComponent* AOwner);

    float Min() const { return FMin; }
    void SetMin(float value);
    float Max() const { return FMax; }
    void SetMax(float value);
    float Value() const { return FValue; }
    void SetValue(float value);
    float Frequency() const { return FFrequency; }
    void SetFrequency(float value);
    TOrientation Orientation() const { return FOrientation; }
    void SetOrientation(TOrientation value) { FOrientation = value; }

    // The value that a pointer at X (local) stands for, before snapping.
    float ValueAt(float X) const;
    // Where the thumb's centre lies for value.
    float PositionOf(float value) const;
    // Whether the thumb is held: from a press until its release.
    bool Tracking() const { return FTracking; }

    void MouseDown(TMouseButton Button, TShiftState Shift, float X, float Y) override;
    void MouseMove(TShiftState Shift, float X, float Y) override;
    void MouseUp(TMouseButton Button, TShiftState Shift, float X, float Y) override;

    TNotifyEvent OnChange;

    static constexpr float ThumbSize = 20;

protected:
    void Paint() override;

private:
    float Normalized(float value) const;
    void ChangeValue(float value);

    float FMin = 0, FMax = 10, FValue = 0, FFrequency = 0;
    TOrientation FOrientation = TOrientation::Horizontal;
    bool FTracking = false;
};
