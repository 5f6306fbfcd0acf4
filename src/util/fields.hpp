#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

// The fields of a record as its readers see them, whatever the format: each field's name in
// the document, whether the document must hold it, and its member. A record's fields are
// listed in declared order; a field's place in the list is its number, and missing fields
// are named in that order.
namespace vexmoor::util {

enum class Presence : bool { Optional, Required };

// One field. Member says where its value goes: a member pointer where all of a record's
// fields have one type, else what a format makes of the member (its reader, bound to it).
template <typename Member = std::nullptr_t>
struct Field {
  std::string_view name;
  Presence presence;
  Member member{};

  constexpr bool required() const { return presence == Presence::Required; }
};

// The record and value types of a data member pointer.
template <typename M>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
  using Record = R;
  using Value = T;
};

// A record's name in messages ("struct Name") and its fields in declared order.
template <typename F, std::size_t N>
struct Layout {
  std::string_view name;
  std::array<F, N> fields;
};

template <typename F, std::size_t N>
constexpr Layout<F, N> make_layout(std::string_view name, const F (&fields)[N]) {
  return {name, std::to_array(fields)};
}

// What find_field returns for a name that the record does not declare.
inline constexpr std::size_t k_no_field = static_cast<std::size_t>(-1);

// The number of the field called name, or k_no_field.
template <typename Fields>
constexpr std::size_t find_field(const Fields& fields, std::string_view name) {
  const std::size_t size = std::size(fields);
  for (std::size_t i = 0; i < size; ++i)
    if (fields[i].name == name) return i;
  return k_no_field;
}

// The fields of one record met so far, by number; records have at most 64 fields.
class SeenFields {
public:
  static constexpr std::size_t k_max_fields = 64;

  constexpr bool contains(std::size_t field) const { return (m_bits >> field & 1) != 0; }
  constexpr void insert(std::size_t field) {
    assert(field < k_max_fields);
    m_bits |= std::uint64_t{1} << field;
  }

  // The first required field not met, in declared order, or k_no_field.
  template <typename Fields>
  constexpr std::size_t first_missing(const Fields& fields) const {
    const std::size_t size = std::size(fields);
    for (std::size_t i = 0; i < size; ++i)
      if (fields[i].required() && !contains(i)) return i;
    return k_no_field;
  }

private:
  std::uint64_t m_bits = 0;
};

} // namespace vexmoor::util
