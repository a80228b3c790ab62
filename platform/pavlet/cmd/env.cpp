#include "platform/pavlet/cmd/root.h"
#include "platform/pavlet/outputv1/outputv1.h"

namespace pavlet::cmd {

std::unique_ptr<pflag::Command> NewEnv(config::Env& env) {
  auto c = std::make_unique<pflag::Command>();
  c->use = "env";
  c->short_help = "Display the zorbel-pavlet configuration environment";
  c->hidden = true;
  c->run = [&env](pflag::Command&, const std::vector<std::string>&) -> Error {
    outputv1::Env e;
    e.ZorbelPavletConfig = env.Paths->ConfigPath;
    // What it prints is informational; a failed write does not fail it.
    (void)env.Io->Output(e);
    return {};
  };
  return c;
}

}  // namespace pavlet::cmd
