#include "components/grub_configs.hpp"

#include "support/error.hpp"

namespace malven::grubconfigs {

void install(const Dir&, const std::optional<std::string>&, const std::optional<std::string>&, bool) {
  throw Error("the static GRUB configuration is not yet available in this build");
}

}  // namespace malven::grubconfigs
