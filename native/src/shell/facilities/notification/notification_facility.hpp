#pragma once
// Desktop notifications as the shell facility "notification": permission is
// granted when a notification server answers on the session bus; `notify`
// shows one notification. The other commands of the namespace are unknown.

#include <memory>

#include "shell/api/facility.hpp"

namespace corlune::shell {

class NotificationFacility final : public Facility {
 public:
  std::string name() const override { return "notification"; }
  Result<void> start(const Json& settings, ApplicationHandle app) override;
  bool handle(NativeCall&& call, const CallerInfo& caller) override;

 private:
  std::string app_name_;
};

std::unique_ptr<Facility> notification_facility();

}  // namespace corlune::shell
