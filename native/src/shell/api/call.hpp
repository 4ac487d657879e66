#pragma once

#include <string>

#include "context/access_gate.hpp"

namespace corlune::shell {

// The gate's call types are shared with the access gate.
using context::CallMessage;
using context::CallResolver;
using context::NativeCall;

// The JSON value type of call arguments and answers.
using Json = decltype(context::CallMessage::args);

// Who made a facility call, as the engine reported it.
struct CallerInfo {
  std::string window_label;
  std::string webview_label;
};

}  // namespace corlune::shell
