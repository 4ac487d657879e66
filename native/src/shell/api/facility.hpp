#pragma once

#include <optional>
#include <string>

#include "shell/api/application.hpp"
#include "shell/api/call.hpp"
#include "shell/api/result.hpp"

namespace corlune::shell {

// A shell facility: answers page calls "plugin:<name>|<command>".
// Every method is called on the main thread.
class Facility {
 public:
  virtual ~Facility() = default;

  // The name under which pages reach it ("store", "shell", ...).
  virtual std::string name() const = 0;

  // Called once by build_application, in registration order, with the
  // facility's entry of the plugin settings (null when it has none). An
  // error makes build_application fail. Do no file work that can fail here.
  virtual Result<void> start(const Json& settings, ApplicationHandle app) = 0;

  // One admitted call; call.message.command is the part after the bar.
  // Return false, leaving the call unsettled, when the command is unknown:
  // the gate then answers "Command <name> not found". Otherwise settle the
  // call through call.resolver, now or later from any thread.
  virtual bool handle(NativeCall&& call, const CallerInfo& caller) = 0;

  // A script added to every top-level document after the bridge and before
  // the global script API; nothing by default.
  virtual std::optional<std::string> init_script() const { return std::nullopt; }

  // Called once on the main thread after the event loop has ended, before
  // the process exits or restarts: write what is not yet written.
  virtual void before_exit() {}
};

}  // namespace corlune::shell
