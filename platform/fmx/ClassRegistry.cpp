/*
 * Keeps the registered component classes in one process-wide vector behind one mutex, which
 * registration and lookup both take. Lookup scans with strcasecmp, so among names that differ only
 * in ASCII case, the first registered keeps its place.
 */
#include "fmx/ClassRegistry.h"

#include <mutex>
#include <strings.h>
#include <vector>

namespace {

std::mutex& RegistryLock()
{
    // A function-local static is built on first use, so registrations made while other files'
    // statics are being initialized still find it.
    static std::mutex lock;
    return lock;
}

std::vector<TRegisteredClass>& Registry()
{
    static std::vector<TRegisteredClass> registry;
    return registry;
}

const TRegisteredClass* Lookup(const std::string& className)
{
    // A linear scan that returns the first match; the caller holds the lock.
    for (const TRegisteredClass& c : Registry())
        if (strcasecmp(c.ClassName.c_str(), className.c_str()) == 0)
            return &c;
    return nullptr;
}

} // namespace

void RegisterFmxClasses(std::initializer_list<TRegisteredClass> classes)
{
    std::lock_guard lock(RegistryLock());
    for (const TRegisteredClass& c : classes)
        if (!Lookup(c.ClassName))
            Registry().push_back(c);
}

TComponentClass GetClass(const std::string& className)
{
    std::lock_guard lock(RegistryLock());
    const TRegisteredClass* c = Lookup(className);
    return c ? c->Create : TComponentClass{};
}

TComponentClass FindClass(const std::string& className)
{
    // Takes the lock through GetClass, and throws only when the name is not found.
    TComponentClass c = GetClass(className);
    if (!c)
        throw EClassNotFound("Class " + className + " not found");
    return c;
}
