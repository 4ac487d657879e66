#pragma once

#include <memory>

#include "shell/api/application.hpp"
#include "shell/api/facility.hpp"
#include "shell/facilities/updater/self_updater.hpp"

namespace corlune::shell {

// The self-updater facility ("updater"), registered by `run`.
std::unique_ptr<Facility> updater_facility();

namespace updater {

// A new SelfUpdater from the application: the facility's settings, the
// package version and the executable path recorded when the facility
// started.
Result<SelfUpdater> get_self_updater(const ApplicationHandle& app);

}  // namespace updater
}  // namespace corlune::shell
