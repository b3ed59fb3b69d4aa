#pragma once

#include <cstddef>

namespace NV_HAL {

// The sole owner of a heap object: deletes it (through its virtual destructor) when the
// owner is destroyed or given another object. Movable, not copyable.
template <typename T>
class OwnPtr {
public:
    OwnPtr() = default;
    OwnPtr(std::nullptr_t) {}
    explicit OwnPtr(T *object) : object(object) {}
    template <typename U>
    OwnPtr(OwnPtr<U> &&other) : object(other.leak())
    {
    }
    OwnPtr(OwnPtr &&other) : object(other.leak()) {}
    ~OwnPtr() { delete object; }
    OwnPtr(const OwnPtr &) = delete;
    OwnPtr &operator=(const OwnPtr &) = delete;

    OwnPtr &operator=(OwnPtr &&other)
    {
        if (this != &other) {
            delete object;
            object = other.leak();
        }
        return *this;
    }
    OwnPtr &operator=(std::nullptr_t)
    {
        delete object;
        object = nullptr;
        return *this;
    }

    T *get() const { return object; }
    T *operator->() const { return object; }
    T &operator*() const { return *object; }
    explicit operator bool() const { return object != nullptr; }
    bool operator==(std::nullptr_t) const { return object == nullptr; }
    bool operator!=(std::nullptr_t) const { return object != nullptr; }

    // Gives the object up without deleting it.
    T *leak()
    {
        T *o = object;
        object = nullptr;
        return o;
    }

private:
    T *object = nullptr;
};

}  // namespace NV_HAL
