#pragma once
// Fault injection for the device steps that cannot be made to fail from
// outside: lets a test make the nth coming allocation or registration of a
// network device fail, as memory exhaustion or a refusal by the layer would.
namespace host {

enum class NetdevStep { allocate, register_device };

// The nth coming call (1 = the next one) of `step` fails with `error`
// (allocation fails by returning no device).
void inject_netdev_failure(NetdevStep step, int nth_call, int error);
void clear_netdev_failures();

// Called by the step itself: whether this call fails, and with what.
bool netdev_failure_due(NetdevStep step, int* error);

}  // namespace host
