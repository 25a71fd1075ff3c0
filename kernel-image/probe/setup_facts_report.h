// What the 16-bit set-up (or a loader) wrote into the record's screen,
// memory-size, keyboard, SpeedStep and disk fields. Keys, in report order:
//   vid_mode=0xf00               the header copy's video mode (hex)
//   screen_mode=0x3              orig_video_mode (hex)
//   screen_cols=80 screen_lines=25 screen_points=16 (decimal)
//   screen_isVGA=0x1             (hex)
//   screen_cursor=X,Y            orig_x, orig_y (decimal); screen_no_cursor=0|1
//   screen_lfb=W,H,DEPTH,LINELENGTH        decimal, and
//   screen_lfb_base=0x... screen_lfb_size=N  the size field as found,
//                                decimal: 64 KiB units from the 16-bit
//                                set-up's VESA mode, bytes from the UEFI stub
//   screen_colours=RS,RP,GS,GP,BS,BP,XS,XP  red, green, blue and reserved
//                                field sizes and positions (decimal)
//   screen_vesa=PAGES,ATTRIBUTES,PM_SEG,PM_OFF  decimal, hex, hex, hex
//   screen_capabilities=0x..     screen_ext_lfb_base=0x.. (hex)
//   alt_mem_k=N ext_mem_k=N      decimal
//   kbd_status=0x..              hex
//   ist_info=SIG,CMD,EVENT,PERF  hex
//   eddbuf_entries=N             decimal, then per record
//   edd=DEVICE,VERSION,SECTORS,BYTES_PER_SECTOR   hex, hex, decimal, decimal
//   edd_mbr_sig_buf_entries=N    decimal, then per non-zero signature
//   edd_mbr_sig=DRIVE,SIGNATURE  hex, hex (8 digits)
#pragma once

#include <stdint.h>

void report_setup_facts(uint64_t boot_params);
