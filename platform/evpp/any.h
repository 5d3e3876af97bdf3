#pragma once

#include <any>

namespace evpp {

// A value of any type carried as a connection's or a socket's context.
class Any : public std::any {
public:
    using std::any::any;
    Any() = default;

    bool IsEmpty() const { return !has_value(); }
};

// The held value, or a default-made T when the Any holds something else
// (an empty shared_ptr for the contexts the box uses); never throws.
template <typename T>
T any_cast(const Any& value)
{
    if (const T* held = std::any_cast<T>(&value)) return *held;
    return T{};
}

// The held value's address, or null when the Any holds something else.
template <typename T>
const T* any_cast(const Any* value)
{
    return value ? std::any_cast<T>(value) : nullptr;
}

template <typename T>
T* any_cast(Any* value)
{
    return value ? std::any_cast<T>(value) : nullptr;
}

} // namespace evpp
