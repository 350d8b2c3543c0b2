// The object and component base classes, and string lists.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rtl/SysUtils.h"

class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

enum TOperation { opInsert, opRemove };

// Owns its components (by pointer, as created with new): they are deleted
// with it, the last inserted first. A component deleted on its own leaves its
// owner. FreeNotification links two components both ways: whichever is freed
// first tells the other through Notification(it, opRemove). The owner is told
// of components entering and leaving it (opInsert, opRemove). Notifications
// are not passed on to the owned components.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return FOwner; }
    int ComponentCount() const { return static_cast<int>(FComponents.size()); }
    TComponent* Components(int index) const;
    void InsertComponent(TComponent* AComponent);
    void RemoveComponent(TComponent* AComponent);

    const std::string& Name() const { return FName; }
    void SetName(const std::string& value) { FName = value; }

    void FreeNotification(TComponent* AComponent);
    void RemoveFreeNotification(TComponent* AComponent);

protected:
    virtual void Notification(TComponent* AComponent, TOperation Operation);
    // Sends the free notifications now, while the derived object is still whole;
    // a derived destructor may call it first. Otherwise ~TComponent sends them.
    void Destroying();
    bool IsDestroying() const { return FDestroying; }

private:
    TComponent* FOwner = nullptr;
    std::vector<TComponent*> FComponents;
    std::vector<TComponent*> FFreeNotifies;
    std::string FName;
    bool FDestroying = false;
};

class EStringListError : public Exception {
public:
    using Exception::Exception;
};

// UTF-8 lines. Names and IndexOf compare without regard to ASCII case unless
// CaseSensitive is set.
class TStrings : public TObject {
public:
    int Count() const { return static_cast<int>(FItems.size()); }
    const std::string& Strings(int index) const;
    void SetStrings(int index, const std::string& value);
    const std::string& operator[](int index) const { return Strings(index); }

    int Add(const std::string& value);
    void Insert(int index, const std::string& value);
    void Delete(int index);
    void Clear() { FItems.clear(); }
    void Assign(const TStrings& source) { FItems = source.FItems; }

    int IndexOf(const std::string& value) const;
    // name=value lines.
    int IndexOfName(const std::string& name) const;
    std::string Names(int index) const;
    std::string ValueFromIndex(int index) const;
    std::string Values(const std::string& name) const;
    // An empty value deletes the line.
    void SetValues(const std::string& name, const std::string& value);

    // Each line followed by "\n"; SetText splits on "\r\n", "\n" and "\r".
    std::string Text() const;
    void SetText(const std::string& value);

    bool CaseSensitive() const { return FCaseSensitive; }
    void SetCaseSensitive(bool value) { FCaseSensitive = value; }

    std::vector<std::string>::const_iterator begin() const { return FItems.begin(); }
    std::vector<std::string>::const_iterator end() const { return FItems.end(); }

private:
    bool Same(const std::string& a, const std::string& b) const;
    void CheckIndex(int index, int limit) const;

    std::vector<std::string> FItems;
    bool FCaseSensitive = false;
};

class TStringList : public TStrings {};
