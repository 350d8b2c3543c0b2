// The visual control: a node of the control tree that the renderer paints.
//
// Lifetime follows the owner (TComponent); the parent only places and paints.
// A control that goes leaves its parent, and its children are left without one.
// Coordinates: a control paints and takes mouse input in its own, with (0, 0)
// at its top left. Absolute coordinates are those of the tree's root, which
// stands for the form: the root's own Position does not move it.
// Everything here runs on the main thread.
#pragma once

#include <functional>
#include <vector>

#include "fmx/Types.h"
#include "rtl/Classes.h"

class TCanvas;
struct TRenderAccess;

enum TMouseButton { mbLeft, mbRight, mbMiddle };

// A set of these bits.
using TShiftState = unsigned;
enum TShiftStateItem : unsigned {
    ssShift = 1u << 0,
    ssAlt = 1u << 1,
    ssCtrl = 1u << 2,
    ssLeft = 1u << 3,
    ssRight = 1u << 4,
    ssMiddle = 1u << 5,
    ssDouble = 1u << 6,
    ssTouch = 1u << 7,
};

// A set of these bits: the parent's edges whose distance a control keeps
// when the parent is resized. Left and right both: it stretches; neither: it
// keeps its centre's share. Aligned controls follow Align instead.
using TAnchors = unsigned;
enum TAnchorKind : unsigned { akLeft = 1u << 0, akTop = 1u << 1, akRight = 1u << 2, akBottom = 1u << 3 };

using TMouseEvent = std::function<void(TObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y)>;
using TMouseMoveEvent = std::function<void(TObject* Sender, TShiftState Shift, float X, float Y)>;

class TControl : public TComponent {
public:
    explicit TControl(TComponent* AOwner);
    ~TControl() override;

    // Appends the control to value's children (nullptr detaches it). A parent
    // inside the control's own subtree raises.
    TControl* Parent() const { return FParent; }
    void SetParent(TControl* value);
    int ControlsCount() const { return static_cast<int>(FControls.size()); }
    TControl* Controls(int index) const;

    TPointF Position() const { return {FX, FY}; }
    void SetPosition(const TPointF& value) { SetBounds(value.X, value.Y, FWidth, FHeight); }
    float Width() const { return FWidth; }
    void SetWidth(float value) { SetBounds(FX, FY, value, FHeight); }
    float Height() const { return FHeight; }
    void SetHeight(float value) { SetBounds(FX, FY, FWidth, value); }
    // Negative sizes count as 0. An aligned control gets its parent's layout
    // back at once.
    void SetBounds(float X, float Y, float AWidth, float AHeight);

    TRectF LocalRect() const { return {0, 0, FWidth, FHeight}; }
    TRectF AbsoluteRect() const;
    TPointF LocalToAbsolute(const TPointF& point) const;
    TPointF AbsoluteToLocal(const TPointF& point) const;

    // Layout of the children inside the parent, less its Padding, each child
    // keeping its Margins: Top, Bottom, Left, Right in that order, each kind in
    // child order, take strips from the remaining area; Client fills what is
    // left and Center is centred in it at its own size; Contents fills the
    // whole parent. Hidden children take no room.
    TAlignLayout Align() const { return FAlign; }
    void SetAlign(TAlignLayout value);
    TRectF Margins() const { return FMargins; }
    void SetMargins(const TRectF& value);
    TRectF Padding() const { return FPadding; }
    void SetPadding(const TRectF& value);
    void Realign();
    TAnchors Anchors() const { return FAnchors; }
    void SetAnchors(TAnchors value) { FAnchors = value; }

    bool Visible() const { return FVisible; }
    void SetVisible(bool value);
    // 0..1; the parents' opacities multiply in AbsoluteOpacity.
    float Opacity() const { return FOpacity; }
    void SetOpacity(float value);
    float AbsoluteOpacity() const;
    bool ClipChildren() const { return FClipChildren; }
    void SetClipChildren(bool value);
    bool HitTest() const { return FHitTest; }
    void SetHitTest(bool value) { FHitTest = value; }
    bool Locked() const { return FLocked; }
    void SetLocked(bool value) { FLocked = value; }

    // Design mode never happens at run time; tests may switch it on.
    bool IsDesigning() const { return FDesigning; }
    void SetDesigning(bool value) { FDesigning = value; }

    // The topmost visible control under (X, Y), in this control's coordinates,
    // that takes hits: the last painted child first, then the control itself.
    // A child outside a clipping parent is not hit. nullptr when none.
    TControl* ControlAt(float X, float Y);

    // Marks the area (in the control's coordinates) for the next render.
    void InvalidateRect(const TRectF& rect);
    void Repaint() { InvalidateRect(LocalRect()); }
    // The tree's area marked since its last render, in absolute coordinates;
    // empty when nothing is marked.
    TRectF UpdateRect() const { return Root()->FUpdateRect; }

    // The canvas being painted into; nullptr outside Paint.
    TCanvas* Canvas() const { return FCanvas; }

    // Raises OnClick. MouseUp calls it when a press of the left button that
    // began on the control ends inside it.
    virtual void Click();
    virtual void MouseDown(TMouseButton Button, TShiftState Shift, float X, float Y);
    virtual void MouseMove(TShiftState Shift, float X, float Y);
    virtual void MouseUp(TMouseButton Button, TShiftState Shift, float X, float Y);

    TNotifyEvent OnClick;
    TMouseEvent OnMouseDown;
    TMouseMoveEvent OnMouseMove;
    TMouseEvent OnMouseUp;

protected:
    // Draws the control itself on Canvas(), in its own coordinates; the
    // children are painted after it.
    virtual void Paint() {}
    // After a change of size, once the children are realigned.
    virtual void Resize() {}

private:
    friend struct TRenderAccess;

    const TControl* Root() const;
    TControl* Root();
    bool IsAligned() const { return FAlign != TAlignLayout::None; }
    void RealignParent();
    void AnchorChildren(float dw, float dh);

    TControl* FParent = nullptr;
    std::vector<TControl*> FControls;
    float FX = 0, FY = 0, FWidth = 0, FHeight = 0;
    TAlignLayout FAlign = TAlignLayout::None;
    TAnchors FAnchors = akLeft | akTop;
    TRectF FMargins, FPadding;
    bool FRealigning = false;
    bool FVisible = true;
    float FOpacity = 1;
    bool FClipChildren = false;
    bool FHitTest = true;
    bool FLocked = false;
    bool FDesigning = false;
    bool FPressed = false;
    TRectF FUpdateRect; // on the root only
    TCanvas* FCanvas = nullptr;
};
