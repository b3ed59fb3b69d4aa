#pragma once

// A call with arguments bound to an object: the object pointer and a wrapper that
// calls the method on it (the argument-taking companion of Functor). Empty when it
// has no wrapper.
template <typename Signature>
class BoundFunction;

template <typename R, typename... Args>
class BoundFunction<R(Args...)> {
public:
    constexpr BoundFunction() = default;
    constexpr BoundFunction(void *object, R (*wrapper)(void *, Args...)) : object(object), wrapper(wrapper) {}

    // The BoundFunction that calls `(object->*Method)(args...)`.
    template <class T, R (T::*Method)(Args...)>
    static BoundFunction bind(T *object)
    {
        return BoundFunction(object, [](void *o, Args... args) -> R {
            return (static_cast<T *>(o)->*Method)(args...);
        });
    }

    R operator()(Args... args) const { return wrapper(object, args...); }
    bool empty() const { return wrapper == nullptr; }
    explicit operator bool() const { return wrapper != nullptr; }

private:
    void *object = nullptr;
    R (*wrapper)(void *, Args...) = nullptr;
};
