// The video mode: the one vid_mode asks for is set through the BIOS and
// the screen it gives is recorded in the record's screen_info.
#pragma once

void select_video_mode();
