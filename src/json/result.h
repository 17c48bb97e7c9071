#pragma once
// Result<T, E>: a value or an error, the small stand-in for std::expected that C++20 lacks.
//
//   Result<int, std::string> r = 5;                 // a value
//   Result<int, std::string> e = Err{std::string("no output")};   // an error
//   if (r) use(*r); else log(r.error());
//
// `Err` marks the error side so that T and E may be the same type (a Result<std::string,
// std::string> is common). Accessing the wrong side is a programming error and throws
// std::logic_error rather than reading garbage.
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessmerel {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::remove_cvref_t<U>, Result>,
                             int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT implicit
  template <class G>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT implicit

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { check(true); return std::get<0>(v_); }
  const T& value() const& { check(true); return std::get<0>(v_); }
  T&& value() && { check(true); return std::get<0>(std::move(v_)); }
  E& error() & { check(false); return std::get<1>(v_); }
  const E& error() const& { check(false); return std::get<1>(v_); }
  E&& error() && { check(false); return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check(bool want_value) const {
    if (has_value() != want_value)
      throw std::logic_error(want_value ? "Result holds an error" : "Result holds a value");
  }
  std::variant<T, E> v_;
};

}  // namespace tessmerel
