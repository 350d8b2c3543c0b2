// The list box and its items. Items are added with AddObject and stacked one
// ItemHeight apart; Clear frees them. The list clips its items and scrolls
// by dragging.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fmx/Bitmap.h"
#include "fmx/StdCtrls.h"

class TListBox;
class TListBoxItem;

// What an item shows besides its Text.
class TListBoxItemData {
public:
    explicit TListBoxItemData(TListBoxItem& item) : FItem(item) {}
    // The same as the item's Text.
    const std::string& Text() const;
    void SetText(const std::string& value);
    // The icon at the item's left; empty for none. Changes repaint the item.
    TBitmap& Bitmap() { return FBitmap; }
    void SetBitmap(const TBitmap& value) { FBitmap.Assign(value); }

private:
    TListBoxItem& FItem;
    TBitmap FBitmap;
};

class TListBoxItem : public TTextControl {
public:
    explicit TListBoxItem(TComponent* AOwner);
    ~TListBoxItem() override;

    TListBoxItemData& ItemData() { return FItemData; }
    TListBox* ListBox() const { return FListBox; }
    bool IsSelected() const;

    void Click() override;
    void MouseDown(TMouseButton Button, TShiftState Shift, float X, float Y) override;
    void MouseMove(TShiftState Shift, float X, float Y) override;
    void MouseUp(TMouseButton Button, TShiftState Shift, float X, float Y) override;

protected:
    void Paint() override;

private:
    friend class TListBox;
    TListBoxItemData FItemData;
    TListBox* FListBox = nullptr;
};

using TCustomListBoxItemClickEvent = std::function<void(TObject* Sender, TListBoxItem* Item)>;

class TListBox : public TControl {
public:
    explicit TListBox(TComponent* AOwner);
    ~TListBox() override;

    // Takes item into the list (at its sorted place when Sorted) and makes it
    // a child; an item of another list leaves that one.
    void AddObject(TListBoxItem* item);
    // Frees every item; no item is selected afterwards.
    void Clear();
    int Count() const { return static_cast<int>(FItems.size()); }
    TListBoxItem* ListItems(int index) const;
    // The item texts, in list order.
    std::vector<std::string> Items() const;

    // Layout and sorting wait until the outermost EndUpdate.
    void BeginUpdate() { ++FUpdating; }
    void EndUpdate();
    bool IsUpdating() const { return FUpdating > 0; }

    // Ordered by Text: ASCII letters without regard to case (as capitals),
    // other characters by UTF-16 code unit; equal texts keep their order.
    bool Sorted() const { return FSorted; }
    void SetSorted(bool value);
    static bool TextLess(const std::string& a, const std::string& b);

    // -1: none. Out-of-range values select nothing.
    int ItemIndex() const;
    void SetItemIndex(int value);
    TListBoxItem* Selected() const { return FSelected; }

    float ItemHeight() const { return FItemHeight; }
    void SetItemHeight(float value);
    const std::string& DefaultItemStyle() const { return FDefaultItemStyle; }
    void SetDefaultItemStyle(const std::string& value) { FDefaultItemStyle = value; }

    // The first visible pixel row of the content; kept within the content.
    float ScrollY() const { return FScrollY; }
    void SetScrollY(float value);

    TCustomListBoxItemClickEvent OnItemClick;

protected:
    void Paint() override;
    void Resize() override { Arrange(); }
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    friend class TListBoxItem;
    void Remove(TListBoxItem* item);
    void Arrange();
    void ItemClicked(TListBoxItem* item);
    // Drag scrolling, fed by the items; a drag of more than a few pixels is no tap.
    void DragStart(float y);
    void DragMove(float y);
    bool DragEnd();

    std::vector<TListBoxItem*> FItems;
    TListBoxItem* FSelected = nullptr;
    int FUpdating = 0;
    bool FSorted = false;
    float FItemHeight = 19;
    std::string FDefaultItemStyle;
    float FScrollY = 0;
    float FDragStartY = 0, FDragStartScroll = 0;
    bool FDragging = false, FDragMoved = false;
};
