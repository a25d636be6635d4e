// Owning reference to a Python object: a small move-only handle that releases
// its reference when it goes out of scope, so every early return is clean.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace fygp {

class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref &operator=(Ref &&other) noexcept {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    // Takes over a new reference (null is allowed: an error is then pending).
    [[nodiscard]] static Ref steal(PyObject *obj) noexcept { return Ref(obj); }
    // Takes a new reference to a borrowed object.
    [[nodiscard]] static Ref borrow(PyObject *obj) noexcept { return Ref(Py_XNewRef(obj)); }

    [[nodiscard]] PyObject *get() const noexcept { return obj_; }
    // Hands the reference to the caller.
    [[nodiscard]] PyObject *release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    void swap(Ref &other) noexcept { std::swap(obj_, other.obj_); }

  private:
    explicit Ref(PyObject *obj) noexcept : obj_(obj) {}
    PyObject *obj_ = nullptr;
};

} // namespace fygp
