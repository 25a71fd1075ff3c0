// Firmware boot entries (through efibootmgr) and EFI variables (from
// efivarfs).
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include "components/efi.hpp"
#include "support/logger.hpp"
#include "support/os/command.hpp"
#include "support/os/dir_ext.hpp"
#include "support/os/regular_file.hpp"
#include "support/quoting.hpp"
#include "support/utf8.hpp"

namespace malven {

namespace {

constexpr std::string_view kLogTarget = "malvend::efi";

// Only ENOENT and ENOTDIR count as absence. Another failure of stat, such as EACCES, is thrown, so
// that plan_firmware_update does not take an unreadable path for a machine booted without EFI.
bool exists(const char* path) {
  struct stat st {};
  if (::stat(path, &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw Error::last_os();
}

// A run of valid UTF-8 in full Unicode lower case (ICU's case mapping with
// the root locale: the special casings such as U+0130 becoming "i" and a
// combining dot, titlecase digraphs, and a capital sigma at the end of a
// word becoming the final form), whatever the process's locale is.
void append_lowercase_run(std::string& out, std::string_view run) {
  if (run.empty()) return;
  // ICU takes lengths as int32_t. The limit keeps the cast in range and leaves room for text that
  // grows on its way through UTF-16.
  if (run.size() > static_cast<size_t>(INT32_MAX / 4)) throw Error("text too long to lower-case");
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // This first call only measures: with no buffer it reports U_BUFFER_OVERFLOW_ERROR and still
  // sets `units`, so that one status is expected and let through.
  u_strFromUTF8(nullptr, 0, &units, run.data(), static_cast<int32_t>(run.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) throw Error(u_errorName(status));
  std::u16string source(static_cast<size_t>(units), u'\0');
  status = U_ZERO_ERROR;
  // The buffer has no room for a terminator, which ICU reports as a warning. U_FAILURE does not
  // count warnings, so an exact fit passes.
  u_strFromUTF8(source.data(), units, nullptr, run.data(), static_cast<int32_t>(run.size()), &status);
  if (U_FAILURE(status)) throw Error(u_errorName(status));
  // Lower case may be longer than the text (U+0130 takes two units).
  std::u16string lower(source.size() + 16, u'\0');
  // At most one retry is needed, because on overflow ICU returns the full length. Twenty U+0130
  // make 20 units and a buffer of 36, but need 40: the first pass resizes to 40 and the second
  // fits.
  for (;;) {
    status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), source.data(),
                                   static_cast<int32_t>(source.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) throw Error(u_errorName(status));
    lower.resize(static_cast<size_t>(n));
    break;
  }
  int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &bytes, lower.data(), static_cast<int32_t>(lower.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) throw Error(u_errorName(status));
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(bytes));
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data() + at, bytes, nullptr, lower.data(), static_cast<int32_t>(lower.size()), &status);
  if (U_FAILURE(status)) throw Error(u_errorName(status));
}

// The last NAME= line wins, since each match overwrites the one before. PRETTY_NAME= does not
// match, as the key must start the trimmed line. Without a NAME= line the result is empty, which
// plan_firmware_update refuses.
std::string os_release_name(const std::string& path) {
  const std::string text =
      with_context_fn([&] { return fmt::format("Reading {}", path); },
                      [&] { return read_regular_file_plain(path, file_rules::kReleaseFile); });
  std::string name;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = utf8::trim(line);
    if (!l.starts_with("NAME=")) continue;
    std::string_view value = utf8::trim(l.substr(5));
    // Quotes come off only as a matching pair. The size check keeps a lone quote character from
    // counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    name = std::string(value);
  }
  return name;
}

}  // namespace

std::string efi::lowercase(std::string_view text) {
  // Bytes that are not UTF-8 stay as they are, between lower-cased runs;
  // such a text never equals the lower case of a valid one.
  std::string out;
  out.reserve(text.size());
  size_t run = 0;
  size_t i = 0;
  // Valid characters only extend the current run, so that ICU sees whole words and can pick the
  // final sigma. Length 0 marks a byte that is not UTF-8. For "A\xff\xc3B" the run "A" gives "a",
  // the two bytes are copied, and the last run gives "b".
  while (i < text.size()) {
    const size_t length = utf8::decode_one(text.substr(i)).length;
    if (length != 0) {
      i += length;
      continue;
    }
    append_lowercase_run(out, text.substr(run, i - run));
    out += text[i];
    run = ++i;
  }
  append_lowercase_run(out, text.substr(run));
  return out;
}

std::string efi::BootEntry::debug() const {
  return fmt::format("BootEntry {{ id: {}, name: {} }}", quote(id), quote(name));
}

// Reads efibootmgr's listing line by line and passes over whatever is not a boot entry. From
// "Boot0000* Sample OS", a tab and a device path come id "0000" and name "Sample OS".
std::vector<efi::BootEntry> efi::parse_boot_entries(std::string_view listing) {
  std::vector<BootEntry> entries;
  while (!listing.empty()) {
    const size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    // The last line may lack a newline. Without the npos case, end + 1 would wrap to 0 and the
    // loop would never finish.
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The '0' in fifth place keeps out BootCurrent and BootOrder. It also means that ids from 1000
    // up are not returned.
    if (!line.starts_with("Boot") || line.size() < 5 || line[4] != '0') continue;
    std::string_view rest = line.substr(4);
    // The tab is cut away before the blank is looked for, so that a blank in the device path
    // cannot be taken for the one between id and label.
    rest = rest.substr(0, rest.find('\t'));
    const size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view id = rest.substr(0, blank);
    while (id.ends_with('*')) id.remove_suffix(1);
    entries.push_back({std::string(id), std::string(utf8::trim(rest.substr(blank + 1)))});
  }
  return entries;
}

// A system-release that exists but cannot be read as a regular file is an error. Only a failed
// metadata call leads to os-release, which is read by its absolute path and not through `root`.
std::string efi::get_product_name(const Dir& root) {
  return with_context("Get product name", [&] {
    bool have_release = true;
    try {
      root.metadata("etc/system-release");
    } catch (const Error&) {
      have_release = false;
    }
    if (!have_release) return os_release_name("/etc/os-release");
    const std::string text = read_regular_file(root, "etc/system-release", file_rules::kReleaseFile);
    // Cuts from the first "release", with the blanks before it, to the end of that line: "Sample
    // OS Server release 10.1 (Name)" becomes "Sample OS Server". The match needs no word boundary,
    // so "prerelease" is cut after "pre".
    static const std::regex release(" *release.*");
    return std::string(utf8::trim(std::regex_replace(text, release, "")));
  });
}

// Deletes each parsed entry whose whole label equals `target` when case is ignored, duplicates
// included. The first deletion that fails ends the loop with an error, leaving later matches in
// place.
void efi::clear_efi_target(const std::string& target) {
  with_context_fn([&] { return fmt::format("Clearing EFI boot entries that match target {}", target); },
                  [&] {
                    const std::string wanted = lowercase(target);
                    Command list("efibootmgr");
                    OwnedFd out = command::anonymous_tempfile();
                    list.set_stdout(Stdio::from_fd(out.try_clone())).set_stderr(Stdio::null());
                    if (list.status() != 0) throw Error("Failed to invoke efibootmgr");
                    // The tool wrote through a clone that shares this descriptor's offset, which
                    // now stands at the end of the listing. Without the rewind nothing would be
                    // read.
                    if (::lseek(out.get(), 0, SEEK_SET) < 0) throw Error::last_os();
                    const std::string listing = command::OutputReader(std::move(out)).read_to_end();
                    // Checked before the loop, so that a listing that is not valid UTF-8 fails
                    // with no entry deleted.
                    if (!utf8::is_valid(listing)) throw Error(utf8::error_message(listing));
                    for (const BootEntry& entry : parse_boot_entries(listing)) {
                      if (lowercase(entry.name) != wanted) continue;
                      log_debug(kLogTarget, "Deleting matched target {}", entry.debug());
                      Command del("efibootmgr");
                      del.args({"-b", entry.id, "-B"});
                      fmt::print("Executing: {}\n", quote_command(del.program(), del.get_args()));
                      command::run_inherited_with_cmd_context(del);
                    }
                  });
}

// `loader` is a path inside the partition `part` of `disk`, written with backslashes. The label is
// an argument of its own, so blanks in it need no quoting.
void efi::create_efi_boot_entry(const std::string& disk, const std::string& part, const std::string& loader,
                                const std::string& label) {
  with_context("Adding new EFI boot entry", [&] {
    log_debug(kLogTarget, "Creating new EFI boot entry using '{}'", label);
    Command cmd("efibootmgr");
    cmd.args({"--create", "--disk", disk, "--part", part, "--loader", loader, "--label", label});
    fmt::print("Executing: {}\n", quote_command(cmd.program(), cmd.get_args()));
    command::run_inherited_with_cmd_context(cmd);
  });
}

// An efivarfs file starts with four bytes of attributes, then the value. Fewer than four bytes
// give no value, exactly four give an empty string.
std::optional<std::string> efi::decode_efi_var_utf16(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  bytes.remove_prefix(4);
  std::u16string units;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Units are little-endian: 3D D8 gives 0xD83D. The casts to unsigned char keep a byte of 0x80
    // or more from being sign-extended over the other half.
    units.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  if (!units.empty() && units.back() == 0) units.pop_back();
  // A NUL inside ends the text: what follows it is not part of the value.
  if (const size_t nul = units.find(char16_t(0)); nul != std::u16string::npos) units.resize(nul);
  std::string text;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair. For D83D DE00 the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
      // and the extra step of `i` skips the low half.
      utf8::append(text, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      utf8::append(text, 0xFFFD);
    } else {
      utf8::append(text, u);
    }
  }
  return text;
}

// A missing variable is ordinary and only traced, while one that is there but cannot be read is
// warned about. Both give no value instead of an error.
std::optional<std::string> efi::read_efi_var_utf16_string(std::string_view name) {
  const std::string dir(kEfivarsDir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    log_trace(kLogTarget, "No efivars mount at {}", quote(dir));
    return std::nullopt;
  }
  const std::string path = dir + "/" + std::string(name);
  if (::stat(path.c_str(), &st) != 0) {
    log_trace(kLogTarget, "No EFI variable {}", name);
    return std::nullopt;
  }
  std::string bytes;
  try {
    const Dir vars = Dir::open_ambient_dir(dir);
    bytes = read_regular_file(vars, name, file_rules::kEfiVariable);
  } catch (const Error& e) {
    log_warn(kLogTarget, "Failed reading {}: {}", quote(path), e.full());
    return std::nullopt;
  }
  // decode_efi_var_utf16 would refuse this too, but silently; the check is here for the warning.
  if (bytes.size() < 4) {
    log_warn(kLogTarget, "Read less than 4 bytes from {}", quote(path));
    return std::nullopt;
  }
  return decode_efi_var_utf16(bytes);
}

// Collects what the update needs and changes no variable, so that its errors come before
// apply_firmware_update deletes an entry. When `skip` is set the other fields stay unfilled.
efi::FirmwareUpdate Efi::plan_firmware_update(const blockdev::Device& disk, const std::string& vendor) const {
  return with_context("Updating EFI firmware variables", [&] {
    efi::FirmwareUpdate plan;
    if (!exists("/sys/firmware/efi")) {
      plan.skip = efi::FirmwareUpdate::Skip::NotBootedViaEfi;
      return plan;
    }
    const Dir root = Dir::open_root("/");
    const Dir efivars = with_context("Opening efivars dir", [&] { return root.open_dir("sys/firmware/efi/efivars"); });
    struct statvfs svfs {};
    if (::fstatvfs(efivars.fd(), &svfs) != 0) throw Error::last_os();
    // An empty directory is what is seen when efivarfs is not mounted there, so it counts as not
    // writable.
    if ((svfs.f_flag & ST_RDONLY) || Dir::open_ambient_dir(std::string(efi::kEfivarsDir)).read_dir(".").empty()) {
      plan.skip = efi::FirmwareUpdate::Skip::EfivarsNotWritable;
      return plan;
    }
    plan.vendor = vendor;
    plan.product = efi::get_product_name(root);
    // An empty label would match no entry to replace and make an entry
    // nobody can recognise: stop before anything is listed or written.
    if (plan.product.empty()) throw Error("The product name is empty: no boot entry can be named");
    plan.disk = disk.path();
    plan.part = std::string(utf8::trim(disk.get_esp_partition_number()));
    // A missing tool is reported while planning, not halfway through the update.
    command::require_program("efibootmgr");
    return plan;
  });
}

// Takes a plan from plan_firmware_update and the ESP that holds the loader. The returns below
// leave only the lambda, and a skipped update is no error.
void Efi::apply_firmware_update(const efi::FirmwareUpdate& plan, const Dir& esp) const {
  with_context("Updating EFI firmware variables", [&] {
    switch (plan.skip) {
      // The firmware update was asked for: that it does not happen is said
      // at the default log level.
      case efi::FirmwareUpdate::Skip::NotBootedViaEfi:
        log_warn(kLogTarget, "Not booted via EFI, skipping firmware update");
        return;
      case efi::FirmwareUpdate::Skip::EfivarsNotWritable:
        log_warn(kLogTarget, "Skipped EFI variables update: efivars not writable or empty");
        return;
      case efi::FirmwareUpdate::Skip::No: break;
    }
    const std::string loader_rel = fmt::format("EFI/{}/{}", plan.vendor, efi::kShimFile);
    try {
      // The shim must be on the ESP before the old entries go; otherwise a missing file would cost
      // the machine its working entry.
      esp.metadata(loader_rel);
    } catch (const Error&) {
      throw Error(fmt::format("Failed to find {}", loader_rel));
    }
    const std::string loader = fmt::format("\\EFI\\{}\\{}", plan.vendor, efi::kShimFile);
    log_debug(kLogTarget, "Get product name: '{}'", plan.product);
    // Clearing comes first because it matches by label: run after the creation, it would delete
    // the new entry as well.
    efi::clear_efi_target(plan.product);
    efi::create_efi_boot_entry(plan.disk, plan.part, loader, plan.product);
  });
}

// Plans and applies in one go. A caller that must write the ESP in between can call the two halves
// itself.
void Efi::update_firmware(const blockdev::Device& disk, const Dir& esp, const std::string& vendor) const {
  apply_firmware_update(plan_firmware_update(disk, vendor), esp);
}

}  // namespace malven
