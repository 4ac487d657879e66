/*
 * Builds the program's context literals once, taking the generated literals and setting their
 * global API scripts to the core script followed by the facility scripts.
 */
#include "context/literals.hpp"

#include "corlune/global_api_scripts.hpp"

namespace corlune::context {

const ContextLiterals& program_literals() {
  // Core first, then the facilities' scripts in this order.
  static const std::string_view scripts[] = {
      shell::GLOBAL_API_CORE,  shell::GLOBAL_API_NOTIFICATION, shell::GLOBAL_API_PROCESS,
      shell::GLOBAL_API_SHELL, shell::GLOBAL_API_STORE,        shell::GLOBAL_API_UPDATER,
  };
  static const ContextLiterals literals = [] {
    ContextLiterals l = generated_literals();
    l.global_api_scripts = scripts;
    return l;
  }();
  return literals;
}

}  // namespace corlune::context
