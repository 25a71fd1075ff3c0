// Intel TDX guest detection. This image has no TDX support yet: it never
// reports a TDX guest, so the console keeps the processor's port
// instructions.
#pragma once

// Called right after the default port operations are installed; on a TDX
// guest it would replace them.
void detect_tdx_guest();
