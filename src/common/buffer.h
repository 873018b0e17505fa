// Owned buffers that their owner fills before reading them.
#pragma once
#include <cstddef>
#include <memory>

namespace zvk {

// An owned array of n Ts, every one of which the owner writes before it reads it: unlike a
// std::vector of that size it is not zero-filled first, which for a large one is a pass over
// memory that the filling pass makes again. Running out of memory throws std::bad_alloc.
template <typename T>
class Uninit {
public:
    Uninit() = default;
    explicit Uninit(size_t n) : p_(n ? std::make_unique_for_overwrite<T[]>(n) : nullptr), n_(n) {}
    T *data() { return p_.get(); }
    const T *data() const { return p_.get(); }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    T &operator[](size_t i) { return p_[i]; }
    const T &operator[](size_t i) const { return p_[i]; }

private:
    std::unique_ptr<T[]> p_;
    size_t n_ = 0;
};

}  // namespace zvk
