#pragma once

#include <stdexcept>
#include <string>

namespace corlune::context {

// A compiled-in text that does not parse. Only thrown while the context is
// being built; everything at run time reports errors as values.
class ContextParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace corlune::context
