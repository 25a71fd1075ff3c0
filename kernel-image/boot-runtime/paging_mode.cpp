/*
 * Defines the shared paging mode, starting with the 4-level values.
 */
#include "paging_mode.h"

paging_mode_variables paging_mode = paging_mode_4_level;
