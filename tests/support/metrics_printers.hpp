#pragma once

// Readable failure output for the counter state's records in GoogleTest.
#include "metrics/state.hpp"

#include <ostream>

namespace vexmoor::metrics {

// A sample as {value|value|...}, its labels in table order.
template <typename Sample>
  requires requires { Sample::k_labels; }
void PrintTo(const Sample& sample, std::ostream* os) {
  char separator = '{';
  for (const auto& label : Sample::k_labels) {
    *os << separator << sample.*label.member;
    separator = '|';
  }
  *os << '}';
}

} // namespace vexmoor::metrics
