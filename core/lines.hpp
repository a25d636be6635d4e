// The code lines of one result, collected as they are made and turned into
// the result list once, at its final size. The module's own generators write
// at most seven lines into one placement, which are held inline; lines from
// anything else (a rebound generator may return any iterable of any length)
// are gathered in a list instead.
#pragma once

#include "compat.hpp"
#include "ref.hpp"

#include <array>
#include <cstddef>

namespace fygp {

class Lines {
  public:
    Lines() noexcept = default;
    Lines(const Lines &) = delete;
    Lines &operator=(const Lines &) = delete;
    Lines(Lines &&) = delete;
    Lines &operator=(Lines &&) = delete;
    ~Lines() {
        for (std::size_t i = 0; i < count_; ++i) {
            Py_DECREF(items_[i]);
        }
    }

    // Appends a line, taking over its reference; a null line (an error
    // pending) fails with -1.
    int add(Ref line) {
        if (!line) {
            return -1;
        }
        if (!list_ && count_ < items_.size()) {
            items_[count_++] = line.release();
            return 0;
        }
        return spill() < 0 ? -1 : PyList_Append(list_.get(), line.get());
    }

    // Appends the items of any iterable, in order, as list.extend does.
    int extend(PyObject *iterable) {
        if (spill() < 0) {
            return -1;
        }
        return compat::list_extend(list_.get(), iterable);
    }

    // The new list of the lines; the collector is empty afterwards.
    [[nodiscard]] Ref take() {
        if (list_) {
            return std::exchange(list_, Ref());
        }
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count_)));
        if (!list) {
            return {};
        }
        for (std::size_t i = 0; i < count_; ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items_[i]);
        }
        count_ = 0;
        return list;
    }

  private:
    // Moves the inline lines into the list, creating it on first use.
    int spill() {
        if (list_) {
            return 0;
        }
        list_ = take();
        return list_ ? 0 : -1;
    }

    // Seven: one rotation line, one mirror line and five move lines.
    static constexpr std::size_t kInline = 7;
    std::array<PyObject *, kInline> items_{};
    std::size_t count_ = 0;
    Ref list_;
};

} // namespace fygp
