// The registry of component classes that form files and code create by name.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "rtl/Classes.h"

// Makes a component of the class, owned by AOwner (deleted with it).
using TComponentClass = std::function<TComponent*(TComponent* AOwner)>;

struct TRegisteredClass {
    std::string ClassName;
    TComponentClass Create;
};

template <class T>
TRegisteredClass ClassOf(std::string className)
{
    return {std::move(className), [](TComponent* AOwner) -> TComponent* { return new T(AOwner); }};
}

class EClassNotFound : public Exception {
public:
    using Exception::Exception;
};

// A name registered again keeps its first class. Any thread.
void RegisterFmxClasses(std::initializer_list<TRegisteredClass> classes);
// The class registered under the name (ASCII case ignored); an empty
// function when there is none.
TComponentClass GetClass(const std::string& className);
// As GetClass, but raises EClassNotFound "Class <name> not found".
TComponentClass FindClass(const std::string& className);
