#pragma once

#include <set>

namespace Velmora
{

template <typename E> class IEventListener
{
public:
    virtual ~IEventListener() = default;
    virtual void OnEvent(const E& event) = 0;
};

// Announces E synchronously, on the firing thread, to listeners in ascending address
// order. Not thread-safe: subscribe, unsubscribe and fire from one thread. A listener must
// not change the set from inside OnEvent.
template <typename E> class EventSource
{
public:
    virtual ~EventSource() = default;

    void AddListener(IEventListener<E>* listener)
    {
        if (listener != nullptr)
            listeners.insert(listener);
    }

    void RemoveListener(IEventListener<E>* listener) { listeners.erase(listener); }

    void Fire(const E& event)
    {
        for (IEventListener<E>* listener : listeners)
            listener->OnEvent(event);
    }

private:
    std::set<IEventListener<E>*> listeners;
};

} // namespace Velmora
