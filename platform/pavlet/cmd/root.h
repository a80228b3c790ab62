// The commands of the program: the root (runs the server), version and the
// hidden env. All run on the main thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/pavlet/config/env.h"
#include "platform/util/pflag/command.h"

namespace pavlet::cmd {

using InitEnvFn = std::function<Error(config::Env&, config::EnvOptions&)>;

// The root command with the six global flags; its pre-run hook calls initEnv.
std::unique_ptr<pflag::Command> NewRoot(config::Env& env, InitEnvFn initEnv);
std::unique_ptr<pflag::Command> NewVersion(config::Env& env);
std::unique_ptr<pflag::Command> NewEnv(config::Env& env);

}  // namespace pavlet::cmd
