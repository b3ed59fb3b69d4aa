#pragma once

// A call without arguments bound to an object: the object pointer and a wrapper that
// calls the method on it. A Functor without wrapper is empty.
class Functor {
public:
    constexpr Functor() = default;
    constexpr Functor(void *object, void (*wrapper)(void *)) : object(object), wrapper(wrapper) {}

    // The Functor that calls `(object->*Method)()`.
    template <class T, void (T::*Method)()>
    static Functor bind(T *object)
    {
        return Functor(object, [](void *o) { (static_cast<T *>(o)->*Method)(); });
    }

    void operator()() const { wrapper(object); }
    bool empty() const { return wrapper == nullptr; }
    bool operator==(const Functor &other) const { return object == other.object && wrapper == other.wrapper; }
    bool operator!=(const Functor &other) const { return !(*this == other); }

private:
    void *object = nullptr;
    void (*wrapper)(void *) = nullptr;
};

#define FUNCTOR_BIND_MEMBER(method, class_name) Functor::bind<class_name, method>(this)
