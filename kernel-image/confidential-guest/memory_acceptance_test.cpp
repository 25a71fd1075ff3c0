// Accepting memory on a platform that cannot: the halt the UEFI stub's
// recording reaches when the firmware left memory unaccepted.
#include "memory_acceptance.h"

#include <gtest/gtest.h>

#include "confidential_guest_state.h"
#include "fake_hardware.h"

namespace {

TEST(MemoryAcceptanceDeathTest, AnUnknownPlatformHalts) {
  fake_hardware_reset();
  reset_confidential_guest_state();
  EXPECT_EXIT(accept_memory_range(0x100000, 0x200000), testing::ExitedWithCode(fake_halt_exit_status),
              "\n\nCannot accept memory: unknown platform\n\n -- System halted");
}

}  // namespace
