// The set-up's variables (see setup_state16.h), all zero-initialised.
#include "setup_state16.h"

boot_parameter_record setup_record;

setup_heap_state setup_heap;

uint32_t missing_features[cpu_feature_word_count];

setup_video_state setup_video;
