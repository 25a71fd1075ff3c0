// The BIOS's enhanced disk drive (EDD) records and the boot sectors'
// disk signatures of drives 0x80 to 0x8f, into the set-up's record.
#pragma once

void query_disk_data();
