#pragma once

#include <memory>

#include "shell/api/facility.hpp"

namespace corlune::shell {

// "app": the application's name and version.
std::unique_ptr<Facility> make_app_facility();
// "event": page subscriptions and page-sent events.
std::unique_ptr<Facility> make_event_facility();

}  // namespace corlune::shell
