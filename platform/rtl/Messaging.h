// Messages sent by type to whoever subscribed to that type.
#pragma once

#include <functional>
#include <mutex>
#include <typeindex>
#include <vector>

#include "rtl/Classes.h"

class TMessageBase : public TObject { };

// Listeners run on the sending thread, one send at a time. Unsubscribe waits
// for a send in progress on another thread, so an object that unsubscribes in
// its destructor is never called afterwards; a listener may subscribe or
// unsubscribe from inside a send.
class TMessageManager {
public:
    using TMessageListener = std::function<void(TObject* Sender, const TMessageBase& M)>;

    static TMessageManager& DefaultManager();

    // The subscription number, for Unsubscribe.
    int SubscribeToMessage(std::type_index messageClass, TMessageListener listener);
    template <class TMessage>
    int SubscribeToMessage(TMessageListener listener)
    {
        return SubscribeToMessage(typeid(TMessage), std::move(listener));
    }
    void Unsubscribe(std::type_index messageClass, int id);
    template <class TMessage>
    void Unsubscribe(int id)
    {
        Unsubscribe(typeid(TMessage), id);
    }
    // To the listeners of the message's own class, in subscription order.
    void SendMessage(TObject* sender, const TMessageBase& message);

private:
    struct TSubscription {
        std::type_index Class;
        int Id;
        TMessageListener Listener;
    };
    std::recursive_mutex FLock;
    std::vector<TSubscription> FSubscriptions;
    int FLastId = 0;
};
