#pragma once

// An index of one kind that does not mix with indexes of another kind or with plain
// numbers by accident: the compass front end keeps a compass's priority (the user's
// order of preference) apart from the state slot that holds its calibration.
template <typename T, typename Tag>
class typesafe_index {
public:
    constexpr typesafe_index() : i(0) {}
    constexpr explicit typesafe_index(T i) : i(i) {}

    constexpr T get() const { return i; }
    typesafe_index &operator++()
    {
        ++i;
        return *this;
    }
    constexpr bool operator==(typesafe_index o) const { return i == o.i; }
    constexpr bool operator!=(typesafe_index o) const { return i != o.i; }
    constexpr bool operator<(typesafe_index o) const { return i < o.i; }
    constexpr bool operator>(typesafe_index o) const { return i > o.i; }

private:
    T i;
};
