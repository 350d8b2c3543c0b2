/*
 * Keeps all subscriptions in one vector under a recursive lock. Subscribing appends with the next
 * number, unsubscribing erases by number and class, and sending collects the numbers for the
 * message's exact class first, then looks each one up again before calling it, so listeners can
 * change the list mid-send.
 */
#include "rtl/Messaging.h"

#include <algorithm>

TMessageManager& TMessageManager::DefaultManager()
{
    static TMessageManager manager;
    return manager;
}

int TMessageManager::SubscribeToMessage(std::type_index messageClass, TMessageListener listener)
{
    std::lock_guard lock(FLock);
    // The counter is raised before use, so numbers start at 1 and are never reused.
    FSubscriptions.push_back({messageClass, ++FLastId, std::move(listener)});
    return FLastId;
}

void TMessageManager::Unsubscribe(std::type_index messageClass, int id)
{
    std::lock_guard lock(FLock);
    std::erase_if(FSubscriptions, [&](const TSubscription& s) { return s.Id == id && s.Class == messageClass; });
}

void TMessageManager::SendMessage(TObject* sender, const TMessageBase& message)
{
    // The lock stays held while listeners run; it is recursive, so a listener on this thread can
    // re-enter.
    std::lock_guard lock(FLock);
    const std::type_index cls = typeid(message);
    // Walk by number: a listener may change the list while it runs.
    std::vector<int> ids;
    for (const TSubscription& s : FSubscriptions)
        if (s.Class == cls)
            ids.push_back(s.Id);
    for (int id : ids) {
        // Lookup by number each time: a push_back or erase may have moved elements, and a
        // subscription erased earlier in this send is skipped.
        auto it = std::find_if(FSubscriptions.begin(), FSubscriptions.end(),
                               [id](const TSubscription& s) { return s.Id == id; });
        if (it == FSubscriptions.end())
            continue;
        // A copy, so a listener that unsubscribes itself does not destroy the function it is
        // running in.
        const TMessageListener listener = it->Listener;
        listener(sender, message);
    }
}
