#pragma once

#include <memory>
#include <vector>

#include "shell/api/facility.hpp"

namespace corlune::shell {

// The facilities every application has, started before the registered ones.
// They belong to the core: "event" keeps its subscriptions in the core's
// event registry.

// "app": the application's name and version.
std::unique_ptr<Facility> make_app_facility();
// "event": page subscriptions and page-sent events.
std::unique_ptr<Facility> make_event_facility();
// "image", "menu", "path", "resources", "webview", "window": built-in
// namespaces with no page commands here (pages get "Command {} not found").
std::vector<std::unique_ptr<Facility>> make_namespace_only_facilities();

}  // namespace corlune::shell
