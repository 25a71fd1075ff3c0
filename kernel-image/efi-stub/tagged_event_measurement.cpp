#include "tagged_event_measurement.h"

efi_status measure_tagged_event(const void*, uint64_t, tagged_event_index) { return efi_unsupported; }
