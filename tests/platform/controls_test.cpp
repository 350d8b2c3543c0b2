/*
 * Checks the control tree's layout and input rules: alignment inside padding and margins, anchors
 * on resize, opacity and coordinates combined through ancestors, hit testing, clicks built from
 * mouse events, and parent links that stay consistent whichever side is destroyed first. The
 * anonymous helpers build children with AddChild from the shared test utilities. They compare each
 * control's outer rectangle as left, top, right and bottom. Each test owns a stack root with a
 * null owner. Expectations are read straight after each setter call, so layout has to have run by
 * the time a setter returns.
 */
#include <gtest/gtest.h>

#include <memory>

#include "fmx/Controls.h"
#include "tests/platform/FmxTestUtil.h"

namespace {

// Right and bottom are position plus size, so a control at (7, 8) sized 9 x 10 gives (7, 8, 16,
// 18).
TRectF Bounds(const TControl& c)
{
    return {c.Position().X, c.Position().Y, c.Position().X + c.Width(), c.Position().Y + c.Height()};
}

// The child starts at the origin with the given size. Along the axis an alignment stretches, the
// passed value is overwritten, so a Top child given width 0 in the 96-wide area of the first test
// ends up 96 wide.
TControl* Aligned(TControl& parent, TAlignLayout align, float w, float h, TRectF margins = {})
{
    TControl* c = AddChild(parent, 0, 0, w, h);
    c->SetMargins(margins);
    c->SetAlign(align);
    return c;
}

// The name tells which of many checks in one test failed, and all four edges are printed next to
// it.
void ExpectBounds(const TControl& c, const TRectF& expected, const char* name)
{
    EXPECT_EQ(Bounds(c), expected) << name << ": got (" << Bounds(c).Left << ", " << Bounds(c).Top << ", "
                                   << Bounds(c).Right << ", " << Bounds(c).Bottom << ")";
}

} // namespace

// Children take bands in creation order. Each Top child goes below the previous visible one, and
// Bottom, Left and Right take bands from what is left. Client fills the remainder and Center
// centres in it. Contents ignores padding and covers the whole parent, and an unaligned child
// stays where it was put.
TEST(Controls, AlignLaysOutChildrenInsideThePadding)
{
    TControl parent(nullptr);
    parent.SetBounds(0, 0, 100, 80);
    parent.SetPadding({1, 2, 3, 4}); // area (1, 2) - (97, 76)
    TControl* top1 = Aligned(parent, TAlignLayout::Top, 0, 10);
    TControl* hidden = Aligned(parent, TAlignLayout::Top, 0, 50);
    // An invisible child takes no band, so top2 goes straight under top1 despite hidden's height
    // of 50.
    hidden->SetVisible(false);
    // A margin of 1 pushes top2 in by one on each side and adds one below it, so it spans 13 to 18
    // and the next band starts at 19.
    TControl* top2 = Aligned(parent, TAlignLayout::Top, 0, 5, {1, 1, 1, 1});
    TControl* bottom = Aligned(parent, TAlignLayout::Bottom, 0, 20);
    TControl* left = Aligned(parent, TAlignLayout::Left, 15, 0);
    TControl* right = Aligned(parent, TAlignLayout::Right, 10, 0);
    TControl* client = Aligned(parent, TAlignLayout::Client, 0, 0);
    // The remaining client area (16, 19)-(87, 56) has its centre at (51.5, 37.5), so a 10 x 10
    // control lands at (46.5, 32.5).
    TControl* center = Aligned(parent, TAlignLayout::Center, 10, 10);
    TControl* contents = Aligned(parent, TAlignLayout::Contents, 0, 0);
    TControl* free = AddChild(parent, 7, 8, 9, 10);

    ExpectBounds(*top1, {1, 2, 97, 12}, "top1");
    ExpectBounds(*top2, {2, 13, 96, 18}, "top2 with margins");
    ExpectBounds(*bottom, {1, 56, 97, 76}, "bottom");
    ExpectBounds(*left, {1, 19, 16, 56}, "left");
    ExpectBounds(*right, {87, 19, 97, 56}, "right");
    ExpectBounds(*client, {16, 19, 87, 56}, "client");
    ExpectBounds(*center, {46.5f, 32.5f, 56.5f, 42.5f}, "center");
    ExpectBounds(*contents, {0, 0, 100, 80}, "contents");
    ExpectBounds(*free, {7, 8, 16, 18}, "not aligned");

    // Growing the parent re-runs the layout: right-aligned and client children follow the new
    // inner right edge at 197, while left and top bands keep their x.
    parent.SetWidth(200);
    ExpectBounds(*right, {187, 19, 197, 56}, "right after the parent grew");
    ExpectBounds(*client, {16, 19, 187, 56}, "client after the parent grew");
    ExpectBounds(*contents, {0, 0, 200, 80}, "contents after the parent grew");

    top1->SetVisible(false);
    // With top1 hidden, top2's band starts at the padding top 2 plus its margin 1.
    ExpectBounds(*top2, {2, 3, 196, 8}, "top2 takes the room of the hidden one");
    top2->SetHeight(25);
    // The taller top2 covers 3 to 28 plus a margin of 1 below it, which pushes the side bands down
    // to start at 29.
    ExpectBounds(*left, {1, 29, 16, 56}, "left below the taller top2");

    // While a control is aligned, the layout overrides a size change; only once its alignment is
    // None does the new width stick.
    client->SetWidth(5);
    ExpectBounds(*client, {16, 29, 187, 56}, "an aligned control keeps its layout");
    client->SetAlign(TAlignLayout::None);
    client->SetWidth(5);
    EXPECT_EQ(client->Width(), 5);

    // Shown again, hidden goes back before top2, because bands follow creation order and not the
    // order of becoming visible: 2 to 52, then top2 from 53 to 78.
    hidden->SetVisible(true);
    ExpectBounds(*hidden, {1, 2, 197, 52}, "a shown control takes its room again");
    ExpectBounds(*top2, {2, 53, 196, 78}, "top2 below it");

    // Aligned children of aligned children follow too.
    TControl* inner = Aligned(*client, TAlignLayout::Client, 0, 0);
    // As a Bottom band, client spans 1 to 197, so its width is 196. The layout also reaches
    // client's own children, so inner, aligned Client with no padding in between, matches client's
    // new size.
    client->SetAlign(TAlignLayout::Bottom);
    EXPECT_EQ(client->Width(), 196);
    EXPECT_EQ(inner->Width(), client->Width());
    EXPECT_EQ(inner->Height(), client->Height());
}

// Opacity multiplies along the chain (0.8 x 0.5 x 0.5 = 0.2). Absolute coordinates add up
// positions below the root (10 + 1, 20 + 2 = 11, 22), and local-to-absolute and absolute-to-local
// are inverses.
TEST(Controls, OpacityAndCoordinatesCombineUpTheTree)
{
    TControl root(nullptr);
    root.SetBounds(50, 50, 100, 100); // the root stands for the form: its position is not added
    TControl* child = AddChild(root, 10, 20, 30, 30);
    TControl* grandchild = AddChild(*child, 1, 2, 3, 4);
    child->SetOpacity(0.5f);
    grandchild->SetOpacity(0.5f);
    root.SetOpacity(0.8f);

    EXPECT_FLOAT_EQ(grandchild->AbsoluteOpacity(), 0.2f);
    EXPECT_FLOAT_EQ(child->AbsoluteOpacity(), 0.4f);
    EXPECT_EQ(grandchild->AbsoluteRect(), (TRectF{11, 22, 14, 26}));
    EXPECT_EQ(root.AbsoluteRect(), (TRectF{0, 0, 100, 100}));
    EXPECT_EQ(grandchild->LocalRect(), (TRectF{0, 0, 3, 4}));
    EXPECT_EQ(grandchild->LocalToAbsolute({1, 1}), (TPointF{12, 23}));
    EXPECT_EQ(grandchild->AbsoluteToLocal({12, 23}), (TPointF{1, 1}));

    // Opacity is clamped to 0..1 when set: 7 reads back as 1, and -1 gives an absolute opacity of
    // 0.
    grandchild->SetOpacity(7);
    EXPECT_EQ(grandchild->Opacity(), 1);
    grandchild->SetOpacity(-1);
    EXPECT_EQ(grandchild->AbsoluteOpacity(), 0);
}

// Later siblings win and hidden controls are skipped. A control with HitTest off passes the point
// on, but its children can still be hit. A clipping parent limits its children to its own area.
// Without clipping, a child is found outside its parent and even outside the root. Rectangles are
// half-open, so (100, 50) on the right edge of the 100-wide root finds nothing.
TEST(Controls, ControlAtFindsTheTopmostHitTestableVisibleControl)
{
    TControl root(nullptr);
    root.SetBounds(0, 0, 100, 100);
    TControl* a = AddChild(root, 10, 10, 30, 30);
    TControl* b = AddChild(root, 20, 20, 30, 30);
    TControl* layout = AddChild(root, 60, 60, 30, 30);
    layout->SetHitTest(false);
    TControl* button = AddChild(*layout, 5, 5, 10, 10);
    TControl* clipper = AddChild(root, 0, 80, 20, 20);
    clipper->SetClipChildren(true);
    TControl* clipped = AddChild(*clipper, 15, 0, 30, 10);
    TControl* open = AddChild(root, 80, 0, 10, 10);
    TControl* wide = AddChild(*open, 5, 0, 30, 10);
    TControl* hidden = AddChild(root, 0, 0, 100, 100);
    hidden->SetVisible(false);

    struct Case {
        float x, y;
        TControl* expected;
        const char* why;
    } cases[] = {
        {25, 25, b, "the later sibling is on top"},
        {12, 12, a, "only the first sibling there"},
        {66, 66, button, "a child of a control that takes no hits"},
        {62, 62, &root, "a control that takes no hits lets them through"},
        {17, 85, clipped, "a child inside its clipping parent"},
        {30, 85, &root, "a child outside its clipping parent"},
        {95, 5, wide, "a child outside a parent that does not clip"},
        {110, 5, wide, "even outside the root"},
        {150, 5, nullptr, "nothing there"},
        {100, 50, nullptr, "right and bottom edges are outside"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(root.ControlAt(c.x, c.y), c.expected) << c.why;

    // With HitTest off at the root, a point that used to fall back to the root finds nothing, and
    // a hidden root hides the whole tree.
    root.SetHitTest(false);
    EXPECT_EQ(root.ControlAt(30, 85), nullptr);
    root.SetVisible(false);
    EXPECT_EQ(root.ControlAt(25, 25), nullptr);
}

// A click needs a left press followed by a left release inside the control's rectangle. The mouse
// handlers get the shift state and local coordinates as passed, and Click raises OnClick directly.
TEST(Controls, ReleasingTheLeftButtonInsideAfterAPressClicks)
{
    TControl control(nullptr);
    control.SetBounds(0, 0, 10, 10);
    int clicks = 0;
    std::vector<std::string> events;
    control.OnClick = [&](TObject* sender) {
        EXPECT_EQ(sender, &control);
        ++clicks;
    };
    control.OnMouseDown = [&](TObject*, TMouseButton, TShiftState shift, float x, float y) {
        // ssLeft formats as 8 here, which the expected "down 8 2,3" relies on.
        events.push_back("down " + std::to_string(shift) + " " + std::to_string(int(x)) + "," + std::to_string(int(y)));
    };
    control.OnMouseUp = [&](TObject*, TMouseButton, TShiftState, float, float) { events.push_back("up"); };
    control.OnMouseMove = [&](TObject*, TShiftState, float, float) { events.push_back("move"); };

    control.MouseDown(mbLeft, ssLeft, 2, 3);
    control.MouseMove(ssLeft, 4, 4);
    control.MouseUp(mbLeft, 0, 5, 5);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(events, (std::vector<std::string>{"down 8 2,3", "move", "up"}));

    // The release at x 15 lies outside the 10-wide control, so the press ends without a click, and
    // the following release has no press to pair with.
    control.MouseDown(mbLeft, 0, 2, 3);
    control.MouseUp(mbLeft, 0, 15, 5);
    EXPECT_EQ(clicks, 1) << "released outside";
    control.MouseUp(mbLeft, 0, 5, 5);
    EXPECT_EQ(clicks, 1) << "no press before";
    control.MouseDown(mbRight, 0, 2, 3);
    control.MouseUp(mbRight, 0, 5, 5);
    EXPECT_EQ(clicks, 1) << "right button";
    control.Click();
    EXPECT_EQ(clicks, 2);
}

// Destroying either side of a parent link leaves the survivor without a stale link. SetParent
// refuses a cycle, including a control becoming its own parent, by throwing and keeping the old
// parent.
TEST(Controls, ParentLinksSurviveEitherSideGoingFirst)
{
    TControl root(nullptr);
    auto parent = std::make_unique<TControl>(nullptr);
    parent->SetParent(&root);
    auto child = std::make_unique<TControl>(nullptr);
    child->SetParent(parent.get());
    EXPECT_THROW(parent->SetParent(child.get()), Exception);
    EXPECT_THROW(parent->SetParent(parent.get()), Exception);
    EXPECT_EQ(parent->Parent(), &root);

    auto second = std::make_unique<TControl>(nullptr);
    second->SetParent(parent.get());
    ASSERT_EQ(parent->ControlsCount(), 2);
    child.reset();
    ASSERT_EQ(parent->ControlsCount(), 1);
    EXPECT_EQ(parent->Controls(0), second.get());
    // Controls(index) throws for an index past the end.
    EXPECT_THROW(parent->Controls(1), Exception);

    parent.reset();
    EXPECT_EQ(second->Parent(), nullptr);
    EXPECT_EQ(root.ControlsCount(), 0);

    // SetParent(nullptr) detaches, leaving the root with no children.
    second->SetParent(&root);
    second->SetParent(nullptr);
    EXPECT_EQ(root.ControlsCount(), 0);
}

// The parent grows by 100 x 60. Left and right together stretch the width from 40 to 140, and
// right alone shifts x by 100. With neither horizontal edge anchored, the control moves by half
// the growth, from x 20 to 70, and top with bottom stretches the height from 20 to 80.
TEST(Controls, AnchorsKeepTheDistancesToTheChosenEdges)
{
    struct Case {
        TAnchors Anchors;
        TRectF Expected; // after the parent grows from 200 x 100 to 300 x 160
    };
    const Case cases[] = {
        {akLeft | akTop, {20, 10, 60, 30}},
        {akLeft | akRight | akBottom, {20, 70, 160, 90}},
        {akRight | akTop, {120, 10, 160, 30}},
        {akTop | akBottom, {70, 10, 110, 90}},
    };
    for (const Case& c : cases) {
        TControl parent(nullptr);
        parent.SetBounds(0, 0, 200, 100);
        auto* child = AddChild(parent, 20, 10, 40, 20);
        child->SetAnchors(c.Anchors);
        parent.SetBounds(0, 0, 300, 160);
        const TRectF r(child->Position().X, child->Position().Y, child->Position().X + child->Width(),
                       child->Position().Y + child->Height());
        EXPECT_EQ(r, c.Expected) << c.Anchors;
    }
}
