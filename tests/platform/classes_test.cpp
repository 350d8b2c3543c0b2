/*
 * Tests component ownership and free notifications, then a string list's name=value lines, its
 * line-break handling and its editing. TProbe records its own destruction and each notification it
 * gets into vectors the test owns, so the order of frees and notices can be checked afterwards.
 * TRegistry and TMember check that a dying component sends its notifications while it can still be
 * called into.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtl/Classes.h"

namespace {

// One logged notification: who received it, which component it concerns and the operation; the
// defaulted == lets whole logs be compared.
struct Event {
    std::string who;
    std::uintptr_t about; // the address, which stays comparable after the component is gone
    TOperation operation;
    bool operator==(const Event&) const = default;
};

// Logs its destruction and the notifications it gets.
class TProbe : public TComponent {
public:
    // Either log pointer may be null to turn that log off.
    TProbe(TComponent* owner, const std::string& name, std::vector<std::string>* freed, std::vector<Event>* events)
        : TComponent(owner), FFreed(freed), FEvents(events)
    {
        SetName(name);
    }
    ~TProbe() override
    {
        if (FFreed)
            FFreed->push_back(Name());
    }

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override
    {
        // The base class handles the notification first, then the event is logged.
        TComponent::Notification(AComponent, Operation);
        if (FEvents)
            FEvents->push_back({Name(), reinterpret_cast<std::uintptr_t>(AComponent), Operation});
    }

private:
    std::vector<std::string>* FFreed;
    std::vector<Event>* FEvents;
};

// Returns the address as an integer, to compare with logs that name components already deleted.
std::uintptr_t Id(const TComponent* c) { return reinterpret_cast<std::uintptr_t>(c); }

} // namespace

TEST(Component, OwnerFreesItsComponentsLastInsertedFirst)
{
    std::vector<std::string> freed;
    std::vector<Event> events;
    auto* owner = new TProbe(nullptr, "form", &freed, &events);
    auto* a = new TProbe(owner, "a", &freed, nullptr);
    auto* b = new TProbe(owner, "b", &freed, nullptr);
    auto* c = new TProbe(owner, "c", &freed, nullptr);
    ASSERT_EQ(owner->ComponentCount(), 3);
    EXPECT_EQ(owner->Components(0), a);
    EXPECT_EQ(owner->Components(2), c);
    EXPECT_EQ(b->Owner(), owner);
    // The owner hears opInsert for each new component in creation order, and Components indexes
    // them in that same order.
    EXPECT_EQ(events, (std::vector<Event>{{"form", Id(a), opInsert}, {"form", Id(b), opInsert}, {"form", Id(c), opInsert}}));

    // Deleted on its own, a component leaves its owner, which is told.
    const auto bId = Id(b);
    delete b;
    EXPECT_EQ(owner->ComponentCount(), 2);
    EXPECT_EQ(events.back(), (Event{"form", bId, opRemove}));
    delete owner; // its own destructor body first, then its components
    // b was already gone; then the form's own destructor logs, then c before a.
    EXPECT_EQ(freed, (std::vector<std::string>{"b", "form", "c", "a"}));
}

TEST(Component, FreeNotificationTellsThePartnerOnceWhicheverGoesFirst)
{
    std::vector<Event> events;
    auto form = std::make_unique<TProbe>(nullptr, "form", nullptr, nullptr);
    auto* player = new TProbe(form.get(), "player", nullptr, &events);
    auto view = std::make_unique<TProbe>(nullptr, "view", nullptr, &events);

    player->FreeNotification(view.get());
    player->FreeNotification(view.get()); // twice is once
    const auto playerId = Id(player);
    // Freeing form frees its child player, and view is told exactly once.
    form.reset();
    EXPECT_EQ(events, (std::vector<Event>{{"view", playerId, opRemove}}));

    events.clear();
    auto other = std::make_unique<TProbe>(nullptr, "other", nullptr, &events);
    // This time the partner that registered goes first, and other is told of view's removal.
    view->FreeNotification(other.get());
    const auto viewId = Id(view.get());
    view.reset();
    EXPECT_EQ(events, (std::vector<Event>{{"other", viewId, opRemove}}));

    events.clear();
    auto third = std::make_unique<TProbe>(nullptr, "third", nullptr, &events);
    third->FreeNotification(other.get());
    // Removing the link means neither free is reported.
    third->RemoveFreeNotification(other.get());
    third.reset();
    other.reset();
    EXPECT_TRUE(events.empty());
}

namespace {

// Calls back into the dying component from its notification: only safe because
// the dying component sends its notifications before its own members go.
class TRegistry : public TComponent {
public:
    using TComponent::TComponent;
    // Destroying runs here in the derived destructor body, while FMembers still exists.
    ~TRegistry() override { Destroying(); }
    // The erase-remove idiom drops every entry equal to c.
    void Unregister(TComponent* c) { FMembers.erase(std::remove(FMembers.begin(), FMembers.end(), c), FMembers.end()); }
    std::vector<TComponent*> FMembers;
};

class TMember : public TComponent {
public:
    TMember(TRegistry* registry) : TComponent(nullptr), FRegistry(registry)
    {
        registry->FMembers.push_back(this);
        // Asks the registry to notify this member when the registry goes.
        registry->FreeNotification(this);
    }
    TRegistry* FRegistry;
    bool FTold = false;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override
    {
        TComponent::Notification(AComponent, Operation);
        // On the registry's removal the member unregisters through the still-whole registry, then
        // drops its pointer.
        if (AComponent == FRegistry && Operation == opRemove) {
            FRegistry->Unregister(this);
            FRegistry = nullptr;
            FTold = true;
        }
    }
};

} // namespace

TEST(Component, DestroyingSendsNotificationsWhileTheObjectIsWhole)
{
    auto registry = std::make_unique<TRegistry>(nullptr);
    TMember member(registry.get());
    // The registry is freed first while the member lives on in the test's scope.
    registry.reset();
    EXPECT_TRUE(member.FTold);
    EXPECT_EQ(member.FRegistry, nullptr);
}

TEST(StringList, NameValueLines)
{
    TStringList list;
    list.Add("title=Big Buck Bunny");
    list.Add("Encoder=Lavf58");
    // A line with no '=' has no name and no value.
    list.Add("no separator");
    // Only the first '=' splits the line, so the value keeps "b=c".
    list.Add("url=http://host/a?b=c");

    EXPECT_EQ(list.Values("title"), "Big Buck Bunny");
    EXPECT_EQ(list.Values("ENCODER"), "Lavf58") << "names compare without case";
    EXPECT_EQ(list.Values("missing"), "");
    EXPECT_EQ(list.IndexOfName("encoder"), 1);
    // IndexOfName matches names only, so a line with no '=' is not found even by its whole text.
    EXPECT_EQ(list.IndexOfName("no separator"), -1);
    EXPECT_EQ(list.Names(2), "");
    EXPECT_EQ(list.ValueFromIndex(2), "");
    EXPECT_EQ(list.Names(3), "url");
    EXPECT_EQ(list.ValueFromIndex(3), "http://host/a?b=c");

    list.SetValues("title", "Sintel");
    EXPECT_EQ(list[0], "title=Sintel");
    // SetValues appends name=value when no line has that name.
    list.SetValues("lang", "en");
    EXPECT_EQ(list[4], "lang=en");
    // Setting an empty value deletes the line, taking the count from 5 to 4.
    list.SetValues("Encoder", "");
    EXPECT_EQ(list.Count(), 4);
    EXPECT_EQ(list.IndexOfName("encoder"), -1);

    // After SetCaseSensitive(true), names are compared with case.
    list.SetCaseSensitive(true);
    EXPECT_EQ(list.Values("TITLE"), "");
}

TEST(StringList, EditingAndText)
{
    TStringList list;
    // SetText splits on CR LF, LF or a lone CR; the empty line between two LFs is kept.
    list.SetText("one\r\ntwo\n\nfour\rfive");
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()),
              (std::vector<std::string>{"one", "two", "", "four", "five"}));
    // Text joins lines with LF and ends every line with one, the last included.
    EXPECT_EQ(list.Text(), "one\ntwo\n\nfour\nfive\n");
    list.SetText("a\nb\n");
    EXPECT_EQ(list.Count(), 2) << "a final line break makes no empty line";
    list.SetText("");
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Text(), "");

    // Add returns the new index. The edits below run [b] → [a, b] → [a, b, c] → [a, c] → [a, C].
    EXPECT_EQ(list.Add("b"), 0);
    list.Insert(0, "a");
    list.Insert(2, "c");
    list.Delete(1);
    list.SetStrings(1, "C");
    EXPECT_EQ(list.Text(), "a\nC\n");
    // IndexOf ignores case by default, so "c" finds "C" at index 1.
    EXPECT_EQ(list.IndexOf("c"), 1);
    EXPECT_EQ(list.IndexOf("b"), -1);
    // With two lines, index 2 is past the end; Insert accepts the count (2) as a position but not
    // 3.
    EXPECT_THROW(list.Strings(2), EStringListError);
    EXPECT_THROW(list.Delete(-1), EStringListError);
    EXPECT_THROW(list.Insert(3, "x"), EStringListError);

    TStringList copy;
    copy.Add("old");
    // Assign replaces "old" with copies of the lines, so clearing list leaves copy intact.
    copy.Assign(list);
    list.Clear();
    EXPECT_EQ(copy.Text(), "a\nC\n");
}
