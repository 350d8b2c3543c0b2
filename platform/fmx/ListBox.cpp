/*
 * Implements a scrolling list of text items stacked one ItemHeight apart. An item joins through
 * AddObject, which sets its back pointer, parent and free notification. It leaves through Remove,
 * which the item's destructor, the list's Notification and AddObject on another list all call.
 * Arrange sorts FItems when Sorted and places each item at its index times ItemHeight minus
 * ScrollY; BeginUpdate and EndUpdate hold it back until the outermost EndUpdate. Items pass their
 * mouse events to DragStart, DragMove and DragEnd, so a drag scrolls the list and the release then
 * selects nothing.
 */
#include "fmx/ListBox.h"

#include <algorithm>
#include <cmath>

#include "fmx/Canvas.h"
#include "fmx/Text.h"

namespace {

// A pointer that moves more than this many pixels from the press becomes a scroll drag; 8 or fewer
// keeps it a tap.
constexpr float TapSlop = 8;

// UTF-16 code units, so that characters beyond the BMP sort by their surrogates.
std::u16string SortKey(const std::string& text)
{
    std::u16string key;
    for (char32_t cp : Utf8ToCodePoints(text)) {
        // Only ASCII letters fold, so "a" and "A" get the same key but "é" and "É" do not.
        if (cp >= 'a' && cp <= 'z')
            cp -= 'a' - 'A';
        // Example: U+1F600 gives 0xF600, then 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        // It therefore sorts below U+E000..U+FFFF.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            key.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            key.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            key.push_back(static_cast<char16_t>(cp));
        }
    }
    return key;
}

} // namespace

const std::string& TListBoxItemData::Text() const { return FItem.Text(); }
void TListBoxItemData::SetText(const std::string& value) { FItem.SetText(value); }

TListBoxItem::TListBoxItem(TComponent* AOwner) : TTextControl(AOwner), FItemData(*this)
{
    SetFontSize(16);
    FItemData.Bitmap().OnChange = [this](TObject*) { Repaint(); };
}

TListBoxItem::~TListBoxItem()
{
    // Leaving the list here means FItems and FSelected keep no pointer to a freed item.
    if (FListBox)
        FListBox->Remove(this);
}

// Selection lives only in the list, so an item in no list is never selected.
bool TListBoxItem::IsSelected() const { return FListBox && FListBox->Selected() == this; }

void TListBoxItem::Click()
{
    TControl::Click();
    // Selecting happens after the base click handling and raises OnItemClick.
    if (FListBox)
        FListBox->ItemClicked(this);
}

void TListBoxItem::MouseDown(TMouseButton Button, TShiftState Shift, float X, float Y)
{
    // Absolute Y is used because the item itself moves as the list scrolls, so its local Y would
    // drift under a still finger.
    if (FListBox && Button == mbLeft)
        FListBox->DragStart(LocalToAbsolute({X, Y}).Y);
    TControl::MouseDown(Button, Shift, X, Y);
}

void TListBoxItem::MouseMove(TShiftState Shift, float X, float Y)
{
    if (FListBox)
        FListBox->DragMove(LocalToAbsolute({X, Y}).Y);
    TControl::MouseMove(Shift, X, Y);
}

void TListBoxItem::MouseUp(TMouseButton Button, TShiftState Shift, float X, float Y)
{
    // A scroll drag ends without a click: the item under the finger has moved.
    if (FListBox && Button == mbLeft && FListBox->DragEnd()) {
        // The base handler still runs so the press ends; only the release point changes.
        TControl::MouseUp(Button, Shift, -1, -1);
        return;
    }
    TControl::MouseUp(Button, Shift, X, Y);
}

void TListBoxItem::Paint()
{
    TCanvas& canvas = *Canvas();
    const float opacity = AbsoluteOpacity();
    const TRectF r = LocalRect();
    // The layout is a light blue fill when selected, a 1-pixel grey line at the bottom, an
    // optional square icon, then the text. Example at height 19: the icon has side 11 and spans x
    // 8..19, and the text starts at 8 + 11 + 8 = 27.
    canvas.FillRect(r, opacity, IsSelected() ? 0xFFCCE4FF : TAlphaColors::White);
    canvas.FillRect({0, r.Bottom - 1, r.Right, r.Bottom}, opacity, 0xFFDDDDDD);
    float textLeft = 8;
    TBitmap& icon = FItemData.Bitmap();
    if (!icon.IsEmpty()) {
        // The max keeps the icon side at 0 rather than negative for items under 8 pixels high.
        const float side = std::max(0.0f, r.Height() - 8);
        canvas.DrawBitmap(icon, {0, 0, static_cast<float>(icon.Width()), static_cast<float>(icon.Height())},
                          {8, 4, 8 + side, 4 + side}, opacity);
        textLeft += side + 8;
    }
    DrawText(canvas, {textLeft, 0, r.Right - 8, r.Bottom}, Text(), FontSize(), FontColor(), TTextAlign::Leading, opacity);
}

// Clipping keeps items scrolled past the edges from drawing outside the list.
TListBox::TListBox(TComponent* AOwner) : TControl(AOwner) { SetClipChildren(true); }

TListBox::~TListBox()
{
    // The items may outlive the list when someone else owns them.
    for (TListBoxItem* item : FItems) {
        item->FListBox = nullptr;
        // Without this, a surviving item would later notify a list that no longer exists.
        item->RemoveFreeNotification(this);
    }
    FItems.clear();
}

void TListBox::AddObject(TListBoxItem* item)
{
    // Null is ignored, and re-adding an item of this list is a no-op, so FItems never holds null
    // or duplicates.
    if (!item || item->FListBox == this)
        return;
    // An item belongs to one list at a time.
    if (item->FListBox)
        item->FListBox->Remove(item);
    item->FListBox = this;
    item->FreeNotification(this);
    // The item is appended at the end; Arrange moves it to its sorted place.
    FItems.push_back(item);
    item->SetParent(this);
    if (!IsUpdating())
        Arrange();
}

void TListBox::Remove(TListBoxItem* item)
{
    auto it = std::find(FItems.begin(), FItems.end(), item);
    // Unknown items are ignored, so a second Remove for the same item does nothing.
    if (it == FItems.end())
        return;
    FItems.erase(it);
    item->FListBox = nullptr;
    if (FSelected == item)
        FSelected = nullptr;
    // For an item that is being destroyed, its free notification and parent are left as they are.
    if (!item->IsDestroying()) {
        item->RemoveFreeNotification(this);
        item->SetParent(nullptr);
    }
    if (!IsUpdating())
        Arrange();
}

void TListBox::Notification(TComponent* AComponent, TOperation Operation)
{
    TControl::Notification(AComponent, Operation);
    // Only opRemove for an item of this list counts; items of other lists are ignored.
    if (Operation == opRemove)
        if (auto* item = dynamic_cast<TListBoxItem*>(AComponent); item && item->FListBox == this)
            Remove(item);
}

void TListBox::Clear()
{
    BeginUpdate();
    // Each delete runs the item's destructor, which removes it from FItems, so the loop shrinks to
    // empty. BeginUpdate stops each removal from re-arranging; EndUpdate arranges once.
    while (!FItems.empty())
        delete FItems.back();
    FSelected = nullptr;
    FScrollY = 0;
    EndUpdate();
}

TListBoxItem* TListBox::ListItems(int index) const
{
    // An out-of-range index gives nullptr, which SetItemIndex uses to clear the selection.
    if (index < 0 || index >= Count())
        return nullptr;
    return FItems[static_cast<size_t>(index)];
}

std::vector<std::string> TListBox::Items() const
{
    std::vector<std::string> texts;
    for (TListBoxItem* item : FItems)
        texts.push_back(item->Text());
    return texts;
}

void TListBox::EndUpdate()
{
    // An extra EndUpdate at 0 does nothing instead of going negative.
    if (FUpdating > 0 && --FUpdating == 0)
        Arrange();
}

// This uses the same key as Arrange, so it matches the order a sorted list shows.
bool TListBox::TextLess(const std::string& a, const std::string& b) { return SortKey(a) < SortKey(b); }

void TListBox::SetSorted(bool value)
{
    FSorted = value;
    if (!IsUpdating())
        Arrange();
}

int TListBox::ItemIndex() const
{
    // AddObject never stores null, so a null FSelected is not found and gives -1.
    auto it = std::find(FItems.begin(), FItems.end(), FSelected);
    return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

void TListBox::SetItemIndex(int value)
{
    // Unlike a click, this does not raise OnItemClick.
    FSelected = ListItems(value);
    Repaint();
}

void TListBox::SetItemHeight(float value)
{
    FItemHeight = std::max(1.0f, value);
    if (!IsUpdating())
        Arrange();
}

void TListBox::SetScrollY(float value)
{
    const float content = FItemHeight * static_cast<float>(FItems.size());
    // Example: 10 items of 19 give 190 of content; at height 100 the scroll is clamped to 0..90.
    // Content shorter than the list pins it to 0.
    value = std::clamp(value, 0.0f, std::max(0.0f, content - Height()));
    if (value != FScrollY) {
        FScrollY = value;
        Arrange();
    }
}

void TListBox::Arrange()
{
    if (FSorted) {
        // Keys are built once per item instead of once per comparison.
        std::vector<std::pair<std::u16string, TListBoxItem*>> keyed;
        for (TListBoxItem* item : FItems)
            keyed.emplace_back(SortKey(item->Text()), item);
        // The stable sort keeps equal keys in their current order, and ListItems and ItemIndex
        // follow the new order.
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < keyed.size(); ++i)
            FItems[i] = keyed[i].second;
    }
    for (size_t i = 0; i < FItems.size(); ++i)
        FItems[i]->SetBounds(0, static_cast<float>(i) * FItemHeight - FScrollY, Width(), FItemHeight);
    Repaint();
}

void TListBox::ItemClicked(TListBoxItem* item)
{
    FSelected = item;
    Repaint();
    if (OnItemClick)
        OnItemClick(this, item);
}

void TListBox::DragStart(float y)
{
    FDragging = true;
    FDragMoved = false;
    FDragStartY = y;
    FDragStartScroll = FScrollY;
}

void TListBox::DragMove(float y)
{
    if (!FDragging)
        return;
    // Once past the slop, FDragMoved stays set for the rest of the drag, even if the finger comes
    // back.
    if (std::fabs(y - FDragStartY) > TapSlop)
        FDragMoved = true;
    if (FDragMoved)
        SetScrollY(FDragStartScroll - (y - FDragStartY));
}

bool TListBox::DragEnd()
{
    // This is true only for a drag that went past the slop; either way the drag state is reset.
    const bool moved = FDragging && FDragMoved;
    FDragging = false;
    FDragMoved = false;
    return moved;
}

// Only the white background is painted here; the items paint themselves over it.
void TListBox::Paint() { Canvas()->FillRect(LocalRect(), AbsoluteOpacity(), TAlphaColors::White); }
