// Block-device records: reading lsblk's JSON, the two listings and the
// back-fill from sysfs and blkid.
#include "inspect/blockdev.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "support/os/command.hpp"
#include "support/os/plain_path.hpp"
#include "support/os/read_to_end.hpp"
#include "support/events.hpp"
#include "support/json_read.hpp"
#include "support/utf8.hpp"

namespace malven::blockdev {
namespace {

constexpr std::string_view kTarget = "malvend::blockdev";

std::optional<std::string> opt_string(const json::Value& v) { return json::read_string(v); }

// A wait status in the standard words: "exit status: 1", "signal: 9
// (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_display(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::string out = fmt::format("signal: {}", sig);
    // sigabbrev_np gives null for a number without an abbreviation; the bare number then stands
    // alone.
    if (const char* abbrev = ::sigabbrev_np(sig)) out += fmt::format(" (SIG{})", abbrev);
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  return fmt::format("unrecognised wait status: {}", status);
}

// Fills one number attribute of /sys/dev/block/<maj:min>/ when it exists.
template <class T>
void backfill_from_sysfs(std::optional<T>& field, const std::string& maj_min, std::string_view attribute,
                         std::uint64_t max) {
  // For "8:1" and "start" this is /sys/dev/block/8:1/start. A missing attribute leaves the field
  // empty without an error, as for "partition" on a whole disk.
  const std::string p = "/sys/dev/block/" + maj_min + "/" + std::string(attribute);
  if (!plain_path::try_exists(p)) return;
  const std::string text =
      with_context_fn([&] { return "Reading " + p; }, [&] { return plain_path::read_to_string(p); });
  // max must not exceed what T can hold: it is the only guard against the cast below cutting the
  // value short.
  const std::uint64_t value = with_context_fn([&] { return fmt::format("Parsing sysfs {} property", attribute); },
                                              [&] { return parse_sysfs_number(text, max); });
  events::emit(Level::Debug, kTarget, fmt::format("backfilled {} to {}", attribute, utf8::trim(text)));
  field = static_cast<T>(value);
}

// -J asks for JSON, -O for all columns and -b for sizes in bytes, which read_device needs because
// it reads size as an integer. --inverse turns the tree round, so that a device's children are the
// devices it sits on.
std::vector<std::string> lsblk_args(std::string_view dev, bool inverse) {
  std::vector<std::string> args = {"-J", "-b", "-O"};
  if (inverse) args.emplace_back("--inverse");
  args.push_back(command::path_argument(dev));
  return args;
}

DevicesOutput run_lsblk(std::string_view dev, bool inverse) {
  Command cmd("lsblk");
  cmd.args(lsblk_args(dev, inverse));
  command::log_debug(cmd);
  return command::run_and_parse_json(cmd, [](const json::Value& v) { return read_devices_output(v); });
}

}  // namespace

// Builds one device and, through "children", its whole subtree by passing itself to read_seq. Only
// name and size are required; the other fields stay empty when lsblk leaves them out, and
// backfill_missing can later supply start, partn, parttype and pttype.
Device read_device(const json::Value& value) {
  Device d;
  json::read_record(
      value, "struct Device",
      {
          {"name", json::kRequired, [&](const json::Value& v) { d.name = json::read_string(v); }},
          {"serial", json::kOptional, [&](const json::Value& v) { d.serial = opt_string(v); }},
          {"model", json::kOptional, [&](const json::Value& v) { d.model = opt_string(v); }},
          {"partlabel", json::kOptional, [&](const json::Value& v) { d.partlabel = opt_string(v); }},
          {"parttype", json::kOptional, [&](const json::Value& v) { d.parttype = opt_string(v); }},
          {"partuuid", json::kOptional, [&](const json::Value& v) { d.partuuid = opt_string(v); }},
          {"partn", json::kOptional,
           [&](const json::Value& v) { d.partn = json::read_unsigned<std::uint32_t>(v, "u32"); }},
          {"children", json::kOptional, [&](const json::Value& v) { d.children = json::read_seq(v, read_device); }},
          {"size", json::kRequired, [&](const json::Value& v) { d.size = json::read_u64(v); }},
          {"maj:min", json::kOptional, [&](const json::Value& v) { d.maj_min = opt_string(v); }},
          {"start", json::kOptional, [&](const json::Value& v) { d.start = json::read_u64(v); }},
          {"label", json::kOptional, [&](const json::Value& v) { d.label = opt_string(v); }},
          {"fstype", json::kOptional, [&](const json::Value& v) { d.fstype = opt_string(v); }},
          {"uuid", json::kOptional, [&](const json::Value& v) { d.uuid = opt_string(v); }},
          {"path", json::kOptional, [&](const json::Value& v) { d.lsblk_path = opt_string(v); }},
          {"pttype", json::kOptional, [&](const json::Value& v) { d.pttype = opt_string(v); }},
      });
  return d;
}

DevicesOutput read_devices_output(const json::Value& value) {
  DevicesOutput out;
  json::read_record(value, "struct DevicesOutput",
                    {
                        {"blockdevices", json::kRequired,
                         [&](const json::Value& v) { out.blockdevices = json::read_seq(v, read_device); }},
                    });
  return out;
}

DevicesOutput parse_devices_output(std::string_view text) { return read_devices_output(json::parse(text)); }

// Without a path from lsblk, the name "sda1" becomes "/dev/sda1".
std::string Device::path() const { return lsblk_path ? *lsblk_path : "/dev/" + name; }

Device list_dev(std::string_view dev) {
  return with_context_fn([&] { return "Listing device " + std::string(dev); },
                         [&] {
                           DevicesOutput out = run_lsblk(dev, false);
                           // Runs over every listed device although only the first is returned, so
                           // a failed back-fill on a later one fails the whole call.
                           for (Device& d : out.blockdevices) d.backfill_missing();
                           if (out.blockdevices.empty())
                             throw Error("no device output from lsblk for " + std::string(dev));
                           return std::move(out.blockdevices.front());
                         });
}

// Asks lsblk for the inverse tree: for /dev/sda1 the first entry is sda1 itself and its children
// hold sda. The result lists the direct parents, with remoter ancestors nested in their children.
// A device without parents gives nullopt, never an empty vector.
std::optional<std::vector<Device>> Device::list_parents() const {
  const std::string p = path();
  DevicesOutput out = run_lsblk(p, true);
  if (out.blockdevices.empty()) throw Error("no device output from lsblk --inverse for " + p);
  // The first entry is this device again, seen from below.
  Device& self = out.blockdevices.front();
  if (!self.children || self.children->empty()) return std::nullopt;
  // The back-fill recurses into children, so it covers the remoter ancestors as well.
  for (Device& parent : *self.children) parent.backfill_missing();
  return std::move(*self.children);
}

bool have_udev() {
  // A static local is initialized once, so the answer holds for the life of the process and the
  // debug event appears at most once.
  static const bool present = [] {
    const bool found = plain_path::exists("/run/udev/data");
    if (!found) {
      events::emit(Level::Debug, kTarget, "udev database not available, will use blkid -p for partition metadata");
    }
    return found;
  }();
  return present;
}

// Accepts surrounding whitespace, such as the newline that ends a sysfs value, and one leading
// '+'. A minus sign, a second '+' or a lone '+' is an invalid digit. Precondition: max is at least
// 9, because max - digit below is unsigned.
std::uint64_t parse_sysfs_number(std::string_view text, std::uint64_t max) {
  std::string_view digits = utf8::trim(text);
  if (digits.empty()) throw Error("cannot parse integer from empty string");
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) throw Error("invalid digit found in string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') throw Error("invalid digit found in string");
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests value * 10 + digit > max without computing the product, which could wrap. With max
    // 4294967295 and value 429496729, digit 5 gives a limit of 429496729 and fits, while digit 6
    // gives 429496728 and overflows. The loop goes on after an overflow, so a later non-digit is
    // still reported as such.
    if (value > (max - digit) / 10)
      overflow = true;
    else
      value = value * 10 + digit;
  }
  if (overflow) throw Error("number too large to fit in target type");
  return value;
}

// Splits KEY=value lines at the first '=', so "A=b=c" gives A the value "b=c". Lines without '='
// are skipped, and of a repeated key the last value stays.
std::map<std::string, std::string> parse_blkid_export(std::string_view text) {
  std::map<std::string, std::string> props;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A carriage return is dropped only as part of a "\r\n" ending; on a last line without a
    // newline it stays in the value.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    props.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return props;
}

std::map<std::string, std::string> probe_with_blkid(const std::string& path) {
  Command cmd("blkid");
  cmd.args({"-p", "-o", "export", command::path_argument(path)});
  command::log_debug(cmd);
  // Both streams go to files that are read once blkid has exited.
  OwnedFd out, err;
  const int status = with_context("Failed to run blkid", [&] {
    out = command::anonymous_tempfile();
    err = command::anonymous_tempfile();
    cmd.set_stdin(Stdio::null());
    // blkid gets clones, so out and err remain open here for reading after it exits. Files also
    // spare it from blocking on a full pipe that nobody drains.
    cmd.set_stdout(Stdio::from_fd(out.try_clone()));
    cmd.set_stderr(Stdio::from_fd(err.try_clone()));
    return cmd.status();
  });
  // Has to come before the general status check, which would turn this into an error. The empty
  // map makes the caller leave its fields unset.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return {};  // no signature found
  // This is the raw wait status, not the exit code, so death by a signal also counts as failure.
  if (status != 0) {
    throw Error(fmt::format("blkid -p failed on {} (exit status {}): {}", path, exit_status_display(status),
                            utf8::to_lossy(read_from_start(err.get()))));
  }
  const std::string text = read_from_start(out.get());
  // Unlike the error text above, which is converted lossily so that it can be shown in any case,
  // the output must be valid UTF-8 because its values end up in device fields.
  if (!utf8::is_valid(text)) throw Error(utf8::error_message(text)).context("blkid output is not UTF-8");
  return parse_blkid_export(text);
}

// Fills only fields that are still empty, so values from lsblk win. Numbers come from sysfs and
// need maj_min; the type fields come from blkid, and only when there is no udev database. An
// exception leaves the fields filled so far in place.
void Device::backfill_missing() {
  if (maj_min) {
    if (!start) backfill_from_sysfs(start, *maj_min, "start", UINT64_MAX);
    if (!partn) backfill_from_sysfs(partn, *maj_min, "partition", UINT32_MAX);
  }
  // Asked even when nothing is missing, so that the first back-fill of the
  // process decides it.
  if (!have_udev() && (!parttype || !pttype)) {
    const auto props = probe_with_blkid(path());
    // One probe serves both fields and runs when either is missing, so each is tested again to
    // keep a value that lsblk did supply.
    if (!parttype) {
      if (auto it = props.find("PART_ENTRY_TYPE"); it != props.end()) {
        parttype = it->second;
        events::emit(Level::Debug, kTarget, "backfilled parttype to " + it->second);
      }
    }
    if (!pttype) {
      if (auto it = props.find("PTTYPE"); it != props.end()) {
        pttype = it->second;
        events::emit(Level::Debug, kTarget, "backfilled pttype to " + it->second);
      }
    }
  }
  if (children) {
    // Each child repeats all of these steps, so without udev a tree can cost one blkid run per
    // device.
    for (Device& child : *children) child.backfill_missing();
  }
}

}  // namespace malven::blockdev
