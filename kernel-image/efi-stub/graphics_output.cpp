/*
 * Turns the text of an efifb option into a request kept in the global efifb_request, then applies
 * that request to one of the firmware's graphics devices. Parsing has to come before
 * configure_graphics_output, as an untouched request leaves the current mode alone. Configuring
 * picks a device, then a mode number, and calls SetMode when that number isn't the current one.
 * The framebuffer is described last, from the device's own mode record, so the description holds
 * even after a failed switch. Lists and mode information returned by the firmware are held in
 * pool_pointer, which frees them on each way out.
 */
#include "graphics_output.h"

#include "memory_routines.h"
#include "number_parsing.h"
#include "stub_console.h"
#include "stub_firmware.h"
#include "stub_memory.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the item at text: its comma or the text's end.
bool item_ends(const char* at) { return *at == ',' || *at == '\0'; }

bool starts_with(const char* text, const char* prefix) {
  return string_compare_bounded(text, prefix, string_length(prefix)) == 0;
}

// "mode=" and a number in automatic base, nothing after it.
bool parse_mode_item(const char* item) {
  if (!starts_with(item, "mode=")) return false;
  const char* digits = item + 5;
  // Without this check "mode=" would pass as a number with no digits, since the text's end
  // directly after it is a valid item end.
  if (!is_digit(*digits)) return false;
  const char* end;
  const uint64_t mode = parse_unsigned_auto_base(digits, &end, 0);
  // The request is written once the whole item is known to fit, so "mode=3x" leaves what earlier
  // items asked for untouched. The same order holds in the other item parsers.
  if (!item_ends(end)) return false;
  efifb_request.kind = efifb_request_mode;
  efifb_request.mode_or_width = static_cast<uint32_t>(mode);
  return true;
}

// W 'x' H, both decimal, then "-rgb", "-bgr" or "-" and a depth, or nothing.
bool parse_resolution_item(const char* item) {
  if (!is_digit(*item)) return false;
  const char* end;
  // Base 10 is fixed because automatic base would take a width of 0 and the 'x' after it for a
  // hexadecimal prefix.
  const uint64_t width = parse_unsigned_auto_base(item, &end, 10);
  if (*end != 'x' || !is_digit(end[1])) return false;
  const uint64_t height = parse_unsigned_auto_base(end + 1, &end, 10);
  // Format and depth start at "any" for each item and are stored together with the size, so in
  // "800x600-16,1024x768" the second item also drops the depth of 16.
  int32_t format = -1;
  uint64_t depth = 0;
  if (*end == '-') {
    const char* suffix = end + 1;
    if (starts_with(suffix, "rgb")) {
      format = pixel_red_green_blue_reserved_8bit;
      end = suffix + 3;
    } else if (starts_with(suffix, "bgr")) {
      format = pixel_blue_green_red_reserved_8bit;
      end = suffix + 3;
    } else if (is_digit(*suffix)) {
      depth = parse_unsigned_auto_base(suffix, &end, 10);
    } else {
      return false;
    }
  }
  if (!item_ends(end)) return false;
  efifb_request.kind = efifb_request_resolution;
  efifb_request.mode_or_width = static_cast<uint32_t>(width);
  efifb_request.height = static_cast<uint32_t>(height);
  efifb_request.pixel_format = format;
  // The depth keeps its low 8 bits: 300 is stored as 300 - 256 = 44.
  efifb_request.depth = static_cast<uint8_t>(depth);
  return true;
}

bool parse_word_item(const char* item, const char* word, efifb_request_kind kind) {
  const size_t length = string_length(word);
  // The prefix is tested first because item + length is known to lie within the text after a
  // match. The second test refuses longer words: "autox" has an 'x' where the item should end.
  if (!starts_with(item, word) || !item_ends(item + length)) return false;
  efifb_request.kind = kind;
  return true;
}

// The formats up to the bit mask have a linear framebuffer. Blt-only comes after them in the
// numbering, so one comparison refuses it together with unknown higher values.
bool usable(uint32_t pixel_format) { return pixel_format <= pixel_bit_mask; }

// Both builtins are undefined for 0, so callers must deal with an empty mask before asking for a
// bit.
unsigned lowest_bit(uint32_t value) { return static_cast<unsigned>(__builtin_ctz(value)); }
unsigned highest_bit(uint32_t value) { return 31u - static_cast<unsigned>(__builtin_clz(value)); }

efi_graphics_output_protocol* open_gop(efi_handle handle) {
  void* interface = nullptr;
  if (efi_failed(boot_services()->handle_protocol(handle, &efi_graphics_output_protocol_guid, &interface)))
    return nullptr;
  return static_cast<efi_graphics_output_protocol*>(interface);
}

// A null device is accepted here, which lets choose_device pass on open_gop's result unchecked.
// The tests run from the outermost pointer inwards, and later steps rely on them when they read
// gop->mode->info.
bool current_mode_usable(const efi_graphics_output_protocol* gop) {
  return gop && gop->mode && gop->mode->info && usable(gop->mode->info->pixel_format);
}

bool carries(efi_handle handle, const efi_guid& guid) {
  void* interface = nullptr;
  return !efi_failed(boot_services()->handle_protocol(handle, &guid, &interface));
}

// In handle order, the first handle with a usable current mode that also
// carries the console-out GUID, else the first with a usable current mode.
efi_graphics_output_protocol* choose_device(const efi_handle* handles, uint64_t count, efi_handle* chosen) {
  efi_graphics_output_protocol* first = nullptr;
  for (uint64_t i = 0; i < count; ++i) {
    efi_graphics_output_protocol* gop = open_gop(handles[i]);
    if (!current_mode_usable(gop)) continue;
    if (carries(handles[i], efi_console_out_device_guid)) {
      *chosen = handles[i];
      return gop;
    }
    // The first usable device is kept as a fallback while the search for the console's device goes
    // on. The handle is stored with it and overwritten if a console device turns up, so handle and
    // protocol belong together; with no usable device the result is null and *chosen is left as it
    // was.
    if (!first) {
      first = gop;
      *chosen = handles[i];
    }
  }
  return first;
}

// Size must match exactly, while a negative format or a depth of 0 accepts anything. "1024x768-32"
// thus fits both byte formats, and "1024x768-24" passes them over for a bit-mask mode whose masks
// span 24 bits.
bool matches_request(const efi_graphics_output_mode_information* info) {
  return usable(info->pixel_format) && info->horizontal_resolution == efifb_request.mode_or_width &&
         info->vertical_resolution == efifb_request.height &&
         (efifb_request.pixel_format < 0 || static_cast<uint32_t>(efifb_request.pixel_format) == info->pixel_format) &&
         (efifb_request.depth == 0 || efifb_request.depth == pixel_bits(info->pixel_format, info->pixel_information));
}

bool match_requested_resolution(const efi_graphics_output_mode_information* info, uint32_t, void*) {
  return matches_request(info);
}

// The found flag tells "nothing usable seen" apart from mode 0, which is a valid best mode.
struct largest_mode {
  uint32_t mode;
  uint32_t area;
  uint32_t depth;
  bool found;
};

// Answers false each time so that the walk visits all modes; the result is left in the context.
// Area decides first and depth breaks ties, so 1024x768 at 32 bits wins over 1024x768 at 24.
bool pick_largest_mode(const efi_graphics_output_mode_information* info, uint32_t mode, void* context) {
  auto* best = static_cast<largest_mode*>(context);
  if (!usable(info->pixel_format)) return false;
  const uint32_t area = info->horizontal_resolution * info->vertical_resolution;
  const uint32_t depth = pixel_bits(info->pixel_format, info->pixel_information);
  // Only a strictly better mode replaces the best: on a full tie the
  // lower mode number, seen first, stays.
  if (!best->found || area > best->area || (area == best->area && depth > best->depth)) {
    *best = {mode, area, depth, true};
  }
  return false;
}

const char* format_name(uint32_t pixel_format) {
  switch (pixel_format) {
    case pixel_red_green_blue_reserved_8bit: return "rgb";
    case pixel_blue_green_red_reserved_8bit: return "bgr";
    case pixel_bit_mask: return "";
    case pixel_blt_only: return "blt";
    default: return "xxx";
  }
}

bool print_gop_mode(const efi_graphics_output_mode_information* info, uint32_t mode, void* context) {
  const uint32_t current = *static_cast<const uint32_t*>(context);
  // The depth shows only for bit-mask modes; the others pass 0, which
  // "%.0hhu" prints as nothing.
  const unsigned depth =
      info->pixel_format == pixel_bit_mask ? pixel_bits(info->pixel_format, info->pixel_information) : 0;
  stub_print("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == current ? '*' : ' ',
             usable(info->pixel_format) ? ' ' : '-', info->horizontal_resolution, info->vertical_resolution,
             format_name(info->pixel_format), depth);
  return false;
}

constexpr uint64_t list_wait_microseconds = 10 * 1000 * 1000;

void list_modes(efi_graphics_output_protocol* gop) {
  uint32_t current = gop->mode->mode;
  stub_print("Available graphics modes are 0-%u\n", gop->mode->max_mode - 1);
  stub_print("  * = current mode\n  - = unusable mode\n");
  for_each_gop_mode(gop, print_gop_mode, &current, 0);
  stub_print("\nPress any key to continue (or wait 10 seconds)\n");
  efi_input_key key;
  const efi_status status = wait_for_key_with_timeout(list_wait_microseconds, &key);
  // A timeout means that the ten seconds have passed. Other failures can come back at once, for
  // instance when there is no console input, so the stall gives the reader the same time to see
  // the list.
  if (efi_failed(status) && status != efi_timeout) {
    stub_print(STUB_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    boot_services()->stall(list_wait_microseconds);
  }
}

uint32_t requested_mode_number(efi_graphics_output_protocol* gop) {
  const uint32_t current = gop->mode->mode;
  const uint32_t wanted = efifb_request.mode_or_width;
  // The current mode was found usable when the device was chosen, so it needs no query. The
  // refusals below also return the current number, which the caller takes as "no switch".
  if (wanted == current) return current;
  if (wanted >= gop->mode->max_mode) {
    stub_print(STUB_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  pool_pointer<efi_graphics_output_mode_information> info;
  uint64_t size = 0;
  if (efi_failed(
          gop->query_mode(gop, wanted, &size, reinterpret_cast<efi_graphics_output_mode_information**>(info.out())))) {
    stub_print(STUB_ERROR "ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!usable(info->pixel_format)) {
    stub_print(STUB_ERROR "ERROR: Invalid PixelFormat\n");
    return current;
  }
  return wanted;
}

uint32_t choose_mode(efi_graphics_output_protocol* gop) {
  const uint32_t current = gop->mode->mode;
  switch (efifb_request.kind) {
    case efifb_request_mode: return requested_mode_number(gop);
    case efifb_request_resolution:
      // The current mode is tried first so that a match avoids a mode switch, even if a
      // lower-numbered mode would match too. When the walk finds nothing it returns current, which
      // has the same effect.
      if (matches_request(gop->mode->info)) return current;
      return for_each_gop_mode(gop, match_requested_resolution, nullptr, current);
    case efifb_request_auto: {
      largest_mode best{};
      for_each_gop_mode(gop, pick_largest_mode, &best, current);
      // Without any usable mode the current one, which is usable, stays.
      return best.found ? best.mode : current;
    }
    case efifb_request_list: list_modes(gop); return current;
    default: return current;
  }
}

void describe_framebuffer(const efi_graphics_output_protocol* gop, screen_info_record* screen) {
  const efi_graphics_output_mode_information* info = gop->mode->info;
  const uint64_t base = gop->mode->frame_buffer_base;
  screen->orig_video_isVGA = video_type_efi_framebuffer;
  screen->lfb_width = static_cast<uint16_t>(info->horizontal_resolution);
  screen->lfb_height = static_cast<uint16_t>(info->vertical_resolution);
  set_frame_buffer_address(*screen, base);
  screen->pages = 1;
  screen->capabilities = video_capability_skip_quirks;
  if (base >> 32) screen->capabilities |= video_capability_64bit_base;

  uint32_t depth, line_length;
  if (info->pixel_format == pixel_bit_mask) {
    const efi_pixel_bitmask& m = info->pixel_information;
    const mask_position_size red = mask_to_pos_size(m.red_mask), green = mask_to_pos_size(m.green_mask),
                             blue = mask_to_pos_size(m.blue_mask), reserved = mask_to_pos_size(m.reserved_mask);
    screen->red_size = red.size;
    screen->red_pos = red.position;
    screen->green_size = green.size;
    screen->green_pos = green.position;
    screen->blue_size = blue.size;
    screen->blue_pos = blue.position;
    screen->rsvd_size = reserved.size;
    screen->rsvd_pos = reserved.position;
    depth = uint32_t{red.size} + green.size + blue.size + reserved.size;
    // A line is measured in pixels_per_scan_line, which can exceed the visible width: 1024 pixels
    // shown with 1040 per line at 24 bits take 24 * 1040 / 8 = 3120 bytes. Multiplying before
    // dividing keeps depths that aren't whole bytes from being rounded early.
    line_length = depth * info->pixels_per_scan_line / 8;
  } else {
    const bool rgb = info->pixel_format == pixel_red_green_blue_reserved_8bit;
    screen->red_size = 8;
    // Positions count from the lowest bit of a little-endian pixel, so the colour named first in
    // the format sits in the lowest byte: red at 0 for rgb, blue at 0 for bgr.
    screen->red_pos = rgb ? 0 : 16;
    screen->green_size = 8;
    screen->green_pos = 8;
    screen->blue_size = 8;
    screen->blue_pos = rgb ? 16 : 0;
    screen->rsvd_size = 8;
    screen->rsvd_pos = 24;
    depth = 32;
    line_length = 4 * info->pixels_per_scan_line;
  }
  screen->lfb_depth = static_cast<uint16_t>(depth);
  screen->lfb_linelength = static_cast<uint16_t>(line_length);
  screen->lfb_size = line_length * info->vertical_resolution;
}

// The active EDID when the device has that protocol (even an empty one),
// else the discovered one; its first 128 bytes, or nothing when shorter.
void copy_edid(efi_handle handle, uint8_t* edid_info) {
  void* interface = nullptr;
  // The discovered protocol is asked for when the active one is absent. Both failing leaves
  // edid_info as the caller prepared it.
  if (efi_failed(boot_services()->handle_protocol(handle, &efi_edid_active_protocol_guid, &interface)) &&
      efi_failed(boot_services()->handle_protocol(handle, &efi_edid_discovered_protocol_guid, &interface)))
    return;
  const auto* edid = static_cast<const efi_edid_protocol*>(interface);
  if (edid->size_of_edid < edid_info_size || !edid->edid) {
    memory_fill(edid_info, 0, edid_info_size);
    return;
  }
  memory_copy(edid_info, edid->edid, edid_info_size);
}

}  // namespace

void parse_efifb_options(const char* options) {
  const char* item = options;
  while (true) {
    // The chain stops at the first form that fits and its value is dropped, so an unknown item has
    // no effect. Items write into the same request, which makes the last known kind win:
    // "auto,list" ends as list. A trailing comma yields an empty item that fits no form.
    parse_mode_item(item) || parse_resolution_item(item) || parse_word_item(item, "auto", efifb_request_auto) ||
        parse_word_item(item, "list", efifb_request_list);
    const char* comma = string_find_char(item, ',');
    if (!comma) return;
    item = comma + 1;
  }
}

uint32_t pixel_bits(uint32_t pixel_format, const efi_pixel_bitmask& masks) {
  if (pixel_format != pixel_bit_mask) return 32;
  const uint32_t all = masks.red_mask | masks.green_mask | masks.blue_mask | masks.reserved_mask;
  if (all == 0) return 0;
  // The span counts gaps and leaves out unused low bits: masks covering bits 8 to 31 give 31 + 1 -
  // 8 = 24.
  return highest_bit(all) + 1 - lowest_bit(all);
}

mask_position_size mask_to_pos_size(uint32_t mask) {
  if (mask == 0) return {0, 0};
  const unsigned low = lowest_bit(mask);
  return {static_cast<uint8_t>(low), static_cast<uint8_t>(highest_bit(mask) + 1 - low)};
}

uint32_t for_each_gop_mode(efi_graphics_output_protocol* gop, gop_mode_callback callback, void* context,
                           uint32_t default_mode) {
  for (uint32_t mode = 0; mode < gop->mode->max_mode; ++mode) {
    // Declared inside the loop so that each mode's information is freed before the next query,
    // also on the early return. A callback must therefore copy what it wants to keep instead of
    // storing the pointer.
    pool_pointer<efi_graphics_output_mode_information> info;
    uint64_t size = 0;
    if (efi_failed(
            gop->query_mode(gop, mode, &size, reinterpret_cast<efi_graphics_output_mode_information**>(info.out()))))
      continue;
    if (callback(info.get(), mode, context)) return mode;
  }
  return default_mode;
}

efi_status wait_for_key_with_timeout(uint64_t microseconds, efi_input_key* key) {
  efi_simple_text_input_protocol* input = stub_firmware.system_table->console_in;
  if (!input) return efi_unsupported;
  efi_boot_services* services = boot_services();
  efi_event timer = nullptr;
  efi_status status = services->create_event(efi_event_timer, 0, nullptr, nullptr, &timer);
  if (efi_failed(status)) return status;
  // SetTimer counts in units of 100 ns, hence the factor 10: 1500 microseconds become 15000.
  status = services->set_timer(timer, efi_timer_relative, microseconds * 10);
  if (!efi_failed(status)) {
    // WaitForEvent reports the index of the signalled event, so index 1 below means the timer. The
    // key event stands first and is checked first, so a key that arrives together with the timeout
    // still counts.
    efi_event events[2] = {input->wait_for_key, timer};
    uint64_t index = 0;
    status = services->wait_for_event(2, events, &index);
    if (!efi_failed(status)) status = index == 1 ? efi_timeout : input->read_key_stroke(input, key);
  }
  // Once the event exists, all paths come through here, including a failed SetTimer or wait, so
  // the timer isn't leaked.
  services->close_event(timer);
  return status;
}

efi_status configure_graphics_output(screen_info_record* screen_info, uint8_t* edid_info) {
  uint64_t count = 0;
  efi_handle* handles = nullptr;
  const efi_status status = boot_services()->locate_handle_buffer(efi_by_protocol, &efi_graphics_output_protocol_guid,
                                                                  nullptr, &count, &handles);
  if (efi_failed(status)) return status;
  pool_pointer<efi_handle> list(handles);

  efi_handle chosen = nullptr;
  efi_graphics_output_protocol* gop = choose_device(list.get(), count, &chosen);
  // Nothing has been written to screen_info yet, so the caller's zeroed record still says that
  // there is no framebuffer.
  if (!gop) return efi_not_found;

  const uint32_t mode = choose_mode(gop);
  // A failed switch is reported but isn't an error of the step: gop->mode still describes the old
  // mode, which is what gets recorded next.
  if (mode != gop->mode->mode && efi_failed(gop->set_mode(gop, mode)))
    stub_print(STUB_ERROR "ERROR: Failed to set requested mode\n");

  describe_framebuffer(gop, screen_info);
  copy_edid(chosen, edid_info);
  return efi_success;
}
