/*
 * Exercises the list box through a fixture that puts a 200 by 100 list at (0, 50) in a 200 by 300
 * root, with 48-high rows. Items go in through Add, which makes the list their owner and inserts
 * them, so a sorted list places each one at once unless an update bracket is open. The tests cover
 * sorting, deferred layout, selection that follows its item, taps that select and report, and
 * drags that scroll and draw only inside the list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fmx/ListBox.h"
#include "fmx/Render.h"
#include "tests/platform/FmxTestUtil.h"

namespace {

struct TListFixture {
    TControl Root{nullptr};
    TListBox* List;

    TListFixture()
    {
        Root.SetBounds(0, 0, 200, 300);
        List = AddChild<TListBox>(Root, 0, 50, 200, 100);
        List->SetItemHeight(48);
    }

    TListBoxItem* Add(const std::string& text)
    {
        auto* item = new TListBoxItem(List);
        item->SetText(text);
        List->AddObject(item);
        return item;
    }
};

TEST(ListBox, SortedOrderFoldsAsciiCaseOnlyAndComparesUtf16Units)
{
    struct Case {
        std::vector<std::string> In, Out;
    };
    const Case cases[] = {
        {{"C.mp4", "b", "a.mp4"}, {"a.mp4", "b", "C.mp4"}},
        // Letters compare as capitals, so "_" (after "Z") sorts after every letter.
        {{"_x", "Zed", "abc"}, {"abc", "Zed", "_x"}},
        // Non-ASCII by code unit, and not folded; a surrogate pair (U+1F3AC)
        // sorts below U+FF01 though its code point is higher.
        {{"\xEF\xBC\x81", "\xF0\x9F\x8E\xAC", "\xC3\xA9", "z"}, {"z", "\xC3\xA9", "\xF0\x9F\x8E\xAC", "\xEF\xBC\x81"}},
        {{"\xC3\x89", "\xC3\xA9"}, {"\xC3\x89", "\xC3\xA9"}},
        // Equal under folding: insertion order stays.
        {{"B", "b", "a"}, {"a", "B", "b"}},
    };
    // A fresh fixture per case, so sorting starts from an empty list, and Sorted is on before any
    // item goes in.
    for (const Case& c : cases) {
        TListFixture f;
        f.List->SetSorted(true);
        for (const auto& text : c.In)
            f.Add(text);
        EXPECT_EQ(f.List->Items(), c.Out);
    }
}

TEST(ListBox, UpdateBracketDefersSortingAndLayout)
{
    TListFixture f;
    f.List->SetSorted(true);
    f.List->BeginUpdate();
    // Two nested brackets: the first EndUpdate closes only the inner one, so the items keep their
    // insertion order until the outer one closes.
    f.List->BeginUpdate();
    f.Add("b");
    f.Add("a");
    f.List->EndUpdate();
    EXPECT_EQ(f.List->Items(), (std::vector<std::string>{"b", "a"}));
    f.List->EndUpdate();
    EXPECT_EQ(f.List->Items(), (std::vector<std::string>{"a", "b"}));
    // Layout also waits for the outer EndUpdate; the second row then starts one item height, 48,
    // below the first, and each row takes the list's width of 200.
    EXPECT_EQ(f.List->ListItems(1)->Position().Y, 48);
    EXPECT_EQ(f.List->ListItems(1)->Width(), 200);
    f.List->SetWidth(150); // items follow the list's width
    EXPECT_EQ(f.List->ListItems(0)->Width(), 150);
    EXPECT_EQ(f.List->ListItems(2), nullptr);
}

TEST(ListBox, SelectionFollowsItsItemAndClearFreesItems)
{
    TListFixture f;
    f.List->SetSorted(true);
    f.Add("m");
    TListBoxItem* z = f.Add("z");
    f.List->SetItemIndex(1);
    EXPECT_EQ(f.List->Selected(), z);
    f.Add("a");
    // Sorted insertion of "a" moves z from index 1 to 2, and the selection moves with it.
    EXPECT_EQ(f.List->ItemIndex(), 2);
    f.List->SetItemIndex(7);
    EXPECT_EQ(f.List->ItemIndex(), -1);

    // An item freed on its own leaves the list; Clear frees the rest.
    f.List->SetItemIndex(2);
    delete z;
    EXPECT_EQ(f.List->Items(), (std::vector<std::string>{"a", "m"}));
    EXPECT_EQ(f.List->ItemIndex(), -1);
    int freed = 0;
    TComponent watcher(nullptr);
    struct TWatch : TComponent {
        int& Freed;
        TWatch(int& freed) : TComponent(nullptr), Freed(freed) {}
        // Counts only removal notices: z is already gone, so Clear frees the two items left, which
        // gives 2.
        void Notification(TComponent*, TOperation op) override { Freed += op == opRemove; }
    } watch(freed);
    for (int i = 0; i < f.List->Count(); ++i)
        f.List->ListItems(i)->FreeNotification(&watch);
    f.List->Clear();
    EXPECT_EQ(freed, 2);
    EXPECT_EQ(f.List->Count(), 0);
    EXPECT_EQ(f.List->ControlsCount(), 0);
}

TEST(ListBox, ItemDataSharesTextAndTapSelectsAndReportsTheItem)
{
    TListFixture f;
    TListBoxItem* a = f.Add("a");
    TListBoxItem* b = f.Add("");
    b->ItemData().SetText("clips");
    EXPECT_EQ(b->Text(), "clips");
    std::vector<std::pair<TObject*, TListBoxItem*>> clicks;
    f.List->OnItemClick = [&](TObject* sender, TListBoxItem* item) { clicks.emplace_back(sender, item); };
    // The second item lies at 48..96 in the list, so at 98..146 in the root.
    TControl* hit = f.Root.ControlAt(20, 120);
    ASSERT_EQ(hit, b);
    b->MouseDown(mbLeft, ssLeft, 20, 20);
    b->MouseUp(mbLeft, 0, 20, 20);
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].first, f.List);
    EXPECT_EQ(clicks[0].second, b);
    EXPECT_EQ(f.List->ItemIndex(), 1);
    (void)a;

    // A handler may rebuild the list from inside the click.
    f.List->OnItemClick = [&](TObject*, TListBoxItem*) { f.List->Clear(); };
    // Item c, the third, gets MouseDown here and MouseUp through the list; the handler clears the
    // list, which frees c while its own MouseUp is still running.
    f.Add("c")->MouseDown(mbLeft, ssLeft, 5, 5);
    f.List->ListItems(2)->MouseUp(mbLeft, 0, 5, 5);
    EXPECT_EQ(f.List->Count(), 0);
}

TEST(ListBox, DragScrollsWithoutClickingAndDrawingStaysInTheList)
{
    TListFixture f;
    for (int i = 0; i < 6; ++i)
        f.Add("item " + std::to_string(i))->ItemData().Bitmap().SetSize(8, 8);
    f.List->ListItems(0)->ItemData().Bitmap().Clear(TAlphaColors::Blue);
    int clicks = 0;
    f.List->OnItemClick = [&](TObject*, TListBoxItem*) { ++clicks; };
    TListBoxItem* first = f.List->ListItems(0);
    // Item coordinates: pressing at y 40 and moving to y 0 drags 40 pixels up, which scrolls by 40
    // and produces no click.
    first->MouseDown(mbLeft, ssLeft, 10, 40);
    first->MouseMove(ssLeft, 10, 0);
    first->MouseUp(mbLeft, 0, 10, 0);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(f.List->ScrollY(), 40);
    f.List->SetScrollY(1000); // 6 x 48 content in a 100 high list
    // Scrolling stops at content height minus view height: 6 x 48 = 288, and 288 - 100 = 188.
    EXPECT_EQ(f.List->ScrollY(), 188);
    // At scroll 188, y 5 in the list is content y 193, and 193 / 48 falls in row 4.
    EXPECT_EQ(f.List->ControlAt(10, 5), f.List->ListItems(4));

    f.List->SetScrollY(0);
    TBitmap bitmap;
    RenderControl(f.Root, bitmap, TAlphaColors::Black);
    EXPECT_EQ(PixelAt(bitmap, 12, 50 + 10), TAlphaColors::Blue) << "the icon of the first item";
    // The list covers y 50 to 150 of the root; unclipped, six 48-high rows from y 50 would reach y
    // 338, so black at 150 and below shows the drawing is cut at the list's edge.
    for (int y : {49, 150, 200, 299})
        EXPECT_EQ(PixelAt(bitmap, 100, y), TAlphaColors::Black) << y;
    EXPECT_NE(PixelAt(bitmap, 100, 149), TAlphaColors::Black);
}

} // namespace
