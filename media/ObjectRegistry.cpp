/*
 * Keeps a per-address registration count under one mutex; Find answers only while an address's
 * count is positive, and the number helpers convert addresses to and from URL decimal text.
 */
#include "media/ObjectRegistry.h"

#include <charconv>

void TObjectRegistry::Register(const void* object)
{
    std::lock_guard lock(FLock);
    ++FCounts[reinterpret_cast<uintptr_t>(object)];
}

void TObjectRegistry::Unregister(const void* object)
{
    std::lock_guard lock(FLock);
    const auto it = FCounts.find(reinterpret_cast<uintptr_t>(object));
    // An unknown address is ignored; the entry is erased at zero, so only the last Unregister
    // hides it.
    if (it != FCounts.end() && --it->second <= 0)
        FCounts.erase(it);
}

void* TObjectRegistry::Find(int64_t number) const
{
    std::lock_guard lock(FLock);
    const auto it = FCounts.find(static_cast<uintptr_t>(number));
    return it == FCounts.end() ? nullptr : reinterpret_cast<void*>(it->first);
}

std::string ObjectNumber(const void* object)
{
    return std::to_string(static_cast<int64_t>(reinterpret_cast<uintptr_t>(object)));
}

bool ParseObjectNumber(std::string_view text, int64_t& number)
{
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [end, error] = std::from_chars(first, last, number);
    // Empty text, a leading '+' or space, overflow, and trailing characters such as "12a" all
    // fail.
    return first != last && error == std::errc() && end == last;
}
