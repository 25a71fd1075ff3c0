// PCR 9 of a TPM 2.0 behind the command-response buffer interface (CRB) at
// its fixed address, read with TPM2_PCR_Read, so that a boot can replay
// the event log against the register itself. Key:
//   pcr9_sha256=HEX   the SHA-256 bank's PCR 9; absent without a CRB TPM
#pragma once

void report_tpm_pcr9();
