/*
 * Keeps a tree of controls, each holding its children in order and a pointer to its parent, and
 * lays siblings or children out again whenever parent, bounds, alignment, margins, padding or
 * visibility change. Realign places aligned children inside the padded area, while AnchorChildren
 * moves unaligned children when their parent is resized. Positions are relative to the parent;
 * absolute points add the offsets of every control up to the root, but not the root's own, and
 * areas to redraw gather in the root's FUpdateRect. A left press and release inside a control
 * calls Click.
 */
#include "fmx/Controls.h"

#include <algorithm>
#include <utility>

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {}

TControl::~TControl()
{
    for (TControl* child : FControls)
        child->FParent = nullptr;
    FControls.clear();
    SetParent(nullptr);
}

TControl* TControl::Controls(int index) const
{
    // Negative indexes throw too, not just ones past the end.
    if (index < 0 || index >= ControlsCount())
        throw Exception(Format("List index out of bounds (%d)", index));
    return FControls[static_cast<size_t>(index)];
}

void TControl::SetParent(TControl* value)
{
    if (value == FParent)
        return;
    // Walking up from the new parent and meeting this control would close a cycle, so it throws
    // before anything in the tree changes.
    for (TControl* p = value; p; p = p->FParent)
        if (p == this)
            throw Exception("A control cannot be its own parent");
    if (FParent) {
        // Repaint runs before the old parent lets go, while the control still sits at its old
        // place in the tree.
        Repaint();
        TControl* old = FParent;
        old->FControls.erase(std::find(old->FControls.begin(), old->FControls.end(), this));
        FParent = nullptr;
        // The old parent only lays out again if this control took part in its alignment.
        if (IsAligned() && FVisible)
            old->Realign();
    }
    if (value) {
        FParent = value;
        // Appended last, so among its new siblings it is tested first by ControlAt.
        value->FControls.push_back(this);
        RealignParent();
        Repaint();
    }
}

const TControl* TControl::Root() const
{
    const TControl* c = this;
    while (c->FParent)
        c = c->FParent;
    return c;
}

TControl* TControl::Root()
{
    return const_cast<TControl*>(std::as_const(*this).Root());
}

void TControl::SetBounds(float X, float Y, float AWidth, float AHeight)
{
    // A negative size becomes zero, which also keeps layout from producing negative widths when
    // the free area runs out.
    AWidth = std::max(AWidth, 0.0f);
    AHeight = std::max(AHeight, 0.0f);
    if (X == FX && Y == FY && AWidth == FWidth && AHeight == FHeight)
        return;
    const bool resized = AWidth != FWidth || AHeight != FHeight;
    // The deltas must be taken before the fields are overwritten; AnchorChildren needs them.
    const float dw = AWidth - FWidth, dh = AHeight - FHeight;
    // Repainting before and after the change covers both the old and the new area.
    Repaint();
    FX = X;
    FY = Y;
    FWidth = AWidth;
    FHeight = AHeight;
    Repaint();
    // A move alone only asks the parent to lay out again; children, Realign and Resize react to a
    // change of size.
    if (resized) {
        AnchorChildren(dw, dh);
        Realign();
        Resize();
    }
    RealignParent();
}

TPointF TControl::LocalToAbsolute(const TPointF& point) const
{
    TPointF p = point;
    for (const TControl* c = this; c->FParent; c = c->FParent) {
        p.X += c->FX;
        p.Y += c->FY;
    }
    return p;
}

TPointF TControl::AbsoluteToLocal(const TPointF& point) const
{
    const TPointF origin = LocalToAbsolute({0, 0});
    return {point.X - origin.X, point.Y - origin.Y};
}

TRectF TControl::AbsoluteRect() const
{
    const TPointF origin = LocalToAbsolute({0, 0});
    return {origin.X, origin.Y, origin.X + FWidth, origin.Y + FHeight};
}

void TControl::SetAlign(TAlignLayout value)
{
    if (value == FAlign)
        return;
    const bool wasAligned = IsAligned();
    FAlign = value;
    if (wasAligned || IsAligned())
        if (FParent && FVisible)
            FParent->Realign();
}

void TControl::SetMargins(const TRectF& value)
{
    if (value == FMargins)
        return;
    FMargins = value;
    RealignParent();
}

void TControl::SetPadding(const TRectF& value)
{
    if (value == FPadding)
        return;
    FPadding = value;
    Realign();
}

void TControl::RealignParent()
{
    if (FParent && IsAligned() && FVisible)
        FParent->Realign();
}

void TControl::AnchorChildren(float dw, float dh)
{
    // Shifts and stretches along one axis for a parent that grew by d.
    auto follow = [](bool first, bool second, float pos, float size, float d, float& newPos, float& newSize) {
        newPos = pos;
        newSize = size;
        // Both anchors stretch, the far anchor alone shifts by d, and neither keeps the child
        // centred by moving half of d. If the parent widens by 20, a right-anchored child at x =
        // 50 goes to 70, an unanchored one to 60.
        if (first && second)
            newSize = std::max(0.0f, size + d);
        else if (second)
            newPos = pos + d;
        else if (!first)
            newPos = pos + d / 2;
    };
    for (size_t i = 0; i < FControls.size(); ++i) {
        TControl* c = FControls[i];
        // Aligned children are placed by Realign instead, and left-top anchoring needs no change.
        if (c->IsAligned() || c->FAnchors == (akLeft | akTop))
            continue;
        float x, y, w, h;
        follow(c->FAnchors & akLeft, c->FAnchors & akRight, c->FX, c->FWidth, dw, x, w);
        follow(c->FAnchors & akTop, c->FAnchors & akBottom, c->FY, c->FHeight, dh, y, h);
        c->SetBounds(x, y, w, h);
    }
}

void TControl::Realign()
{
    // Placing a child resizes it and calls back here; one pass is enough.
    if (FRealigning)
        return;
    FRealigning = true;
    TRectF area(FPadding.Left, FPadding.Top, FWidth - FPadding.Right, FHeight - FPadding.Bottom);
    auto children = [&](TAlignLayout align, auto&& place) {
        for (size_t i = 0; i < FControls.size(); ++i) {
            TControl* c = FControls[i];
            if (c->FVisible && c->FAlign == align)
                place(*c, c->FMargins);
        }
    };
    // Edges take the area in this order: Top, Bottom, Left, Right, so top and bottom children span
    // the full width. With width 100, no padding, and a Top child of height 30 with margins of 5,
    // it gets (5, 5, 90, 30) and area.Top becomes 40.
    children(TAlignLayout::Top, [&](TControl& c, const TRectF& m) {
        c.SetBounds(area.Left + m.Left, area.Top + m.Top, area.Width() - m.Left - m.Right, c.FHeight);
        area.Top += c.FHeight + m.Top + m.Bottom;
    });
    children(TAlignLayout::Bottom, [&](TControl& c, const TRectF& m) {
        c.SetBounds(area.Left + m.Left, area.Bottom - m.Bottom - c.FHeight, area.Width() - m.Left - m.Right,
                    c.FHeight);
        area.Bottom -= c.FHeight + m.Top + m.Bottom;
    });
    children(TAlignLayout::Left, [&](TControl& c, const TRectF& m) {
        c.SetBounds(area.Left + m.Left, area.Top + m.Top, c.FWidth, area.Height() - m.Top - m.Bottom);
        area.Left += c.FWidth + m.Left + m.Right;
    });
    children(TAlignLayout::Right, [&](TControl& c, const TRectF& m) {
        c.SetBounds(area.Right - m.Right - c.FWidth, area.Top + m.Top, c.FWidth, area.Height() - m.Top - m.Bottom);
        area.Right -= c.FWidth + m.Left + m.Right;
    });
    // Client children each fill whatever area the edges left; several of them overlap.
    children(TAlignLayout::Client, [&](TControl& c, const TRectF& m) {
        c.SetBounds(area.Left + m.Left, area.Top + m.Top, area.Width() - m.Left - m.Right,
                    area.Height() - m.Top - m.Bottom);
    });
    children(TAlignLayout::Center, [&](TControl& c, const TRectF& m) {
        const float w = area.Width() - m.Left - m.Right, h = area.Height() - m.Top - m.Bottom;
        c.SetBounds(area.Left + m.Left + (w - c.FWidth) / 2, area.Top + m.Top + (h - c.FHeight) / 2, c.FWidth,
                    c.FHeight);
    });
    // Contents children ignore padding and the other children, filling the whole control less
    // their margins.
    children(TAlignLayout::Contents, [&](TControl& c, const TRectF& m) {
        c.SetBounds(m.Left, m.Top, FWidth - m.Left - m.Right, FHeight - m.Top - m.Bottom);
    });
    FRealigning = false;
}

void TControl::SetVisible(bool value)
{
    if (value == FVisible)
        return;
    // Hiding repaints before the flag drops and showing after it rises, so the repaint always
    // happens while the control is visible.
    if (!value)
        Repaint();
    FVisible = value;
    if (value)
        Repaint();
    // An aligned child that hides or shows changes the space its siblings get, so the parent
    // realigns either way.
    if (FParent && IsAligned())
        FParent->Realign();
}

void TControl::SetOpacity(float value)
{
    value = std::clamp(value, 0.0f, 1.0f);
    if (value == FOpacity)
        return;
    FOpacity = value;
    Repaint();
}

float TControl::AbsoluteOpacity() const
{
    // Opacities multiply: 0.5 inside a parent of 0.5 gives 0.25.
    float opacity = FOpacity;
    for (const TControl* p = FParent; p; p = p->FParent)
        opacity *= p->FOpacity;
    return opacity;
}

void TControl::SetClipChildren(bool value)
{
    if (value == FClipChildren)
        return;
    FClipChildren = value;
    Repaint();
}

TControl* TControl::ControlAt(float X, float Y)
{
    if (!FVisible)
        return nullptr;
    // X and Y are in this control's coordinates; each child gets them shifted by its own offset,
    // the last child first.
    const bool inside = LocalRect().Contains({X, Y});
    // Without clipping, a child lying outside this control can still be hit.
    if (inside || !FClipChildren)
        for (auto it = FControls.rbegin(); it != FControls.rend(); ++it)
            if (TControl* hit = (*it)->ControlAt(X - (*it)->FX, Y - (*it)->FY))
                return hit;
    return inside && FHitTest ? this : nullptr;
}

void TControl::InvalidateRect(const TRectF& rect)
{
    TRectF r = rect;
    const TPointF origin = LocalToAbsolute({0, 0});
    // The update rectangle is kept in the root's coordinates.
    r.Offset(origin.X, origin.Y);
    TControl* root = Root();
    root->FUpdateRect = TRectF::Union(root->FUpdateRect, r);
}

void TControl::Click()
{
    if (OnClick)
        OnClick(this);
}

void TControl::MouseDown(TMouseButton Button, TShiftState Shift, float X, float Y)
{
    if (Button == mbLeft)
        FPressed = true;
    if (OnMouseDown)
        OnMouseDown(this, Button, Shift, X, Y);
}

void TControl::MouseMove(TShiftState Shift, float X, float Y)
{
    if (OnMouseMove)
        OnMouseMove(this, Shift, X, Y);
}

void TControl::MouseUp(TMouseButton Button, TShiftState Shift, float X, float Y)
{
    // A click needs the left press to have begun here and the release inside the control; it is
    // decided before FPressed is cleared, and Click runs after OnMouseUp.
    const bool click = Button == mbLeft && FPressed && LocalRect().Contains({X, Y});
    if (Button == mbLeft)
        FPressed = false;
    if (OnMouseUp)
        OnMouseUp(this, Button, Shift, X, Y);
    if (click)
        Click();
}
