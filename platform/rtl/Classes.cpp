/*
 * Implements component ownership, two-way free-notification links and string lists. An owner holds
 * its children in FComponents and deletes them in its destructor. FFreeNotifies holds each partner
 * on both sides, so Destroying can tell every partner and unlink it. TStrings keeps lines in
 * FItems, bounds indexes through CheckIndex and compares with Same, which folds only ASCII letters
 * unless CaseSensitive is set.
 */
#include "rtl/Classes.h"

#include <algorithm>

namespace {

void Erase(std::vector<TComponent*>& list, TComponent* item)
{
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

TComponent::TComponent(TComponent* AOwner)
{
    if (AOwner)
        AOwner->InsertComponent(this);
}

TComponent::~TComponent()
{
    Destroying();
    // Each child is popped and detached before delete, so its destructor skips RemoveComponent on
    // this owner and the list is not changed under the loop.
    while (!FComponents.empty()) {
        TComponent* child = FComponents.back();
        FComponents.pop_back();
        child->FOwner = nullptr;
        delete child;
    }
    if (FOwner)
        FOwner->RemoveComponent(this);
}

void TComponent::Destroying()
{
    // Guarded so an early call from a derived destructor and the one in ~TComponent send the
    // notifications only once.
    if (FDestroying)
        return;
    FDestroying = true;
    // Each partner may unlink itself (or others) while being told.
    while (!FFreeNotifies.empty()) {
        // The entry is popped, and this is unlinked from the partner, before Notification runs, so
        // the handler cannot reach back into it; links added or removed during the call are seen
        // by the loop test.
        TComponent* partner = FFreeNotifies.back();
        FFreeNotifies.pop_back();
        Erase(partner->FFreeNotifies, this);
        partner->Notification(this, opRemove);
    }
}

TComponent* TComponent::Components(int index) const
{
    if (index < 0 || index >= ComponentCount())
        throw Exception(Format("List index out of bounds (%d)", index));
    return FComponents[static_cast<size_t>(index)];
}

void TComponent::InsertComponent(TComponent* AComponent)
{
    // A component has one owner: inserting it elsewhere first takes it out of the old one, which
    // is told opRemove.
    if (AComponent->FOwner)
        AComponent->FOwner->RemoveComponent(AComponent);
    FComponents.push_back(AComponent);
    AComponent->FOwner = this;
    Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent)
{
    if (AComponent->FOwner != this)
        return;
    Erase(FComponents, AComponent);
    AComponent->FOwner = nullptr;
    // While the owner is destroying, its derived parts may already be gone, so no opRemove is
    // sent.
    if (!FDestroying)
        Notification(AComponent, opRemove);
}

void TComponent::FreeNotification(TComponent* AComponent)
{
    if (!AComponent || AComponent == this)
        return;
    // Both lists are checked, so repeated calls add each link only once.
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
        FFreeNotifies.push_back(AComponent);
    if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
        AComponent->FFreeNotifies.end())
        AComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent)
{
    if (!AComponent)
        return;
    Erase(FFreeNotifies, AComponent);
    Erase(AComponent->FFreeNotifies, this);
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation)
{
    // The default reply to a removed partner drops the link both ways, so no list keeps the freed
    // pointer.
    if (Operation == opRemove)
        RemoveFreeNotification(AComponent);
}

bool TStrings::Same(const std::string& a, const std::string& b) const
{
    if (FCaseSensitive)
        return a == b;
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

void TStrings::CheckIndex(int index, int limit) const
{
    // limit is Count() - 1 for existing items and Count() for Insert, which may append; on an
    // empty list only Insert at 0 passes.
    if (index < 0 || index > limit)
        throw EStringListError(Format("List index out of bounds (%d)", index));
}

const std::string& TStrings::Strings(int index) const
{
    CheckIndex(index, Count() - 1);
    return FItems[static_cast<size_t>(index)];
}

void TStrings::SetStrings(int index, const std::string& value)
{
    CheckIndex(index, Count() - 1);
    FItems[static_cast<size_t>(index)] = value;
}

int TStrings::Add(const std::string& value)
{
    FItems.push_back(value);
    return Count() - 1;
}

void TStrings::Insert(int index, const std::string& value)
{
    CheckIndex(index, Count());
    FItems.insert(FItems.begin() + index, value);
}

void TStrings::Delete(int index)
{
    CheckIndex(index, Count() - 1);
    FItems.erase(FItems.begin() + index);
}

int TStrings::IndexOf(const std::string& value) const
{
    for (int i = 0; i < Count(); ++i)
        if (Same(FItems[static_cast<size_t>(i)], value))
            return i;
    return -1;
}

int TStrings::IndexOfName(const std::string& name) const
{
    for (int i = 0; i < Count(); ++i) {
        const std::string& line = FItems[static_cast<size_t>(i)];
        // Only the first '=' separates, so "a=b=c" has the name "a" and the value "b=c".
        const auto sep = line.find('=');
        if (sep != std::string::npos && Same(line.substr(0, sep), name))
            return i;
    }
    return -1;
}

std::string TStrings::Names(int index) const
{
    const std::string& line = Strings(index);
    const auto sep = line.find('=');
    return sep == std::string::npos ? std::string() : line.substr(0, sep);
}

std::string TStrings::ValueFromIndex(int index) const
{
    const std::string& line = Strings(index);
    const auto sep = line.find('=');
    return sep == std::string::npos ? std::string() : line.substr(sep + 1);
}

std::string TStrings::Values(const std::string& name) const
{
    const int index = IndexOfName(name);
    return index < 0 ? std::string() : ValueFromIndex(index);
}

void TStrings::SetValues(const std::string& name, const std::string& value)
{
    const int index = IndexOfName(name);
    // Example: with the line "Key=1" and case folding, SetValues("key", "") deletes it, and
    // SetValues("Key", "2") rewrites it as "Key=2".
    if (value.empty()) {
        if (index >= 0)
            Delete(index);
    } else if (index < 0) {
        Add(name + "=" + value);
    } else {
        FItems[static_cast<size_t>(index)] = name + "=" + value;
    }
}

std::string TStrings::Text() const
{
    std::string text;
    for (const auto& line : FItems) {
        text += line;
        text += '\n';
    }
    return text;
}

void TStrings::SetText(const std::string& value)
{
    FItems.clear();
    size_t start = 0;
    while (start < value.size()) {
        const auto end = value.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            FItems.push_back(value.substr(start));
            break;
        }
        FItems.push_back(value.substr(start, end - start));
        // A "\r\n" pair counts as one break: "a\r\nb\n" gives "a" and "b" with no empty last line,
        // while "a\n\nb" keeps the empty middle line.
        start = end + ((value[end] == '\r' && end + 1 < value.size() && value[end + 1] == '\n') ? 2 : 1);
    }
}
