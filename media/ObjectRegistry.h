// Objects of the process that a URL may name by number ("stream:" URLs, the
// "bmpcap" input). A URL can come from anywhere (a playlist entry, a nested
// open), so its number is honoured only for an object registered here: no
// URL can make the process call through an address of its choosing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// Thread-safe. Registrations are counted: each Register needs its own
// Unregister before the object stops being found.
class TObjectRegistry {
public:
    void Register(const void* object);
    void Unregister(const void* object);
    // The registered object with that number, or null.
    void* Find(int64_t number) const;

private:
    mutable std::mutex FLock;
    std::unordered_map<uintptr_t, int> FCounts; // address -> registrations
};

// An object's number: its address as a signed decimal, as URLs carry it.
std::string ObjectNumber(const void* object);

// The whole text as a signed 64-bit decimal; false for anything else.
bool ParseObjectNumber(std::string_view text, int64_t& number);

// Registers an object for the guard's life.
template <class T, void (*Register)(T*), void (*Unregister)(T*)>
class TScopedRegistration {
public:
    explicit TScopedRegistration(T& object) : FObject(&object) { Register(FObject); }
    ~TScopedRegistration() { Unregister(FObject); }
    TScopedRegistration(const TScopedRegistration&) = delete;
    TScopedRegistration& operator=(const TScopedRegistration&) = delete;

private:
    T* FObject;
};
