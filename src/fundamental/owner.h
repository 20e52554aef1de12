// How resources go back: an owner for what is handed around, a scope guard for everything else.
#pragma once

#include "fundamental/basics.h"

namespace corvane {

// Holds a pointer, or null, and passes it to Release when it is replaced or goes out of scope.
template <typename T, auto Release>
class owner {
public:
    owner() = default;
    explicit owner(T *adopted) : pointer(adopted) {}
    owner(owner &&other) noexcept : pointer(other.release()) {}
    ~owner() { Release(pointer); }

    owner &operator=(owner &&other) noexcept {
        reset(other.release());
        return *this;
    }

    void reset(T *adopted = nullptr) {
        Release(pointer);
        pointer = adopted;
    }

    // Gives the pointer up without releasing it.
    T *release() {
        T *given = pointer;
        pointer = nullptr;
        return given;
    }

    T *get() const { return pointer; }
    T *operator->() const { return pointer; }
    T &operator[](size_t index) const { return pointer[index]; }
    explicit operator bool() const { return pointer != nullptr; }

private:
    T *pointer = nullptr;
};

// Runs the action when the scope is left.
template <typename Action>
class scope_exit {
public:
    explicit scope_exit(Action on_exit) : action(on_exit) {}
    scope_exit(const scope_exit &) = delete;
    scope_exit &operator=(const scope_exit &) = delete;
    ~scope_exit() { action(); }

private:
    Action action;
};

} // namespace corvane
