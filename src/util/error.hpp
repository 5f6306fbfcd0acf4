#pragma once

#include <cassert>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vexmoor::util {

// An error message and the causes that led to it, outermost first.
class Error {
public:
  explicit Error(std::string message) { m_chain.push_back(std::move(message)); }

  // This error becomes the cause of a new one naming the step.
  Error wrap(std::string context) && {
    m_chain.insert(m_chain.begin(), std::move(context));
    return std::move(*this);
  }

  // The outermost message: what log lines show.
  const std::string& message() const { return m_chain.front(); }
  // The causes, nearest first; empty when the error has none.
  std::span<const std::string> causes() const {
    return std::span<const std::string>(m_chain).subspan(1);
  }
  // The outermost message followed by every cause.
  const std::vector<std::string>& chain() const { return m_chain; }

private:
  std::vector<std::string> m_chain;
};

// Wraps cause in a step's context: `return fail(std::move(err), "writing x")`.
inline Error fail(Error cause, std::string context) {
  return std::move(cause).wrap(std::move(context));
}

// The text of an operating-system error number: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
// An error whose message is os_error_text(errnum).
Error os_error(int errnum);

// The fatal report: "Error: " and the message, then "Caused by:" and the causes.
std::string render_fatal_report(const Error& error);

// A value or an Error, shaped like std::expected<T, Error>.
template <typename T>
class [[nodiscard]] Result {
public:
  Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}
  // Only what converts to T implicitly: `return 5;` must not make a Result<std::vector<int>>
  // of five zeros.
  template <typename U>
    requires(std::is_convertible_v<U&&, T> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : m_v(std::in_place_index<0>, std::forward<U>(value)) {}

  bool has_value() const { return m_v.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(m_v);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(m_v);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(m_v));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & {
    assert(!has_value());
    return std::get<1>(m_v);
  }
  const Error& error() const& {
    assert(!has_value());
    return std::get<1>(m_v);
  }
  Error&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(m_v));
  }

private:
  std::variant<T, Error> m_v;
};

// Success without a value, or an Error.
template <>
class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Error error) : m_error(std::move(error)) {}

  bool has_value() const { return !m_error.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  Error& error() & {
    assert(!has_value());
    return *m_error;
  }
  const Error& error() const& {
    assert(!has_value());
    return *m_error;
  }
  Error&& error() && {
    assert(!has_value());
    return std::move(*m_error);
  }

private:
  // Empty on success, so that success allocates nothing.
  std::optional<Error> m_error;
};

} // namespace vexmoor::util
