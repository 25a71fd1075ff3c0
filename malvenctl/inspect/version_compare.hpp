// Ordering of version texts such as "2.06-94" against "2.12-1", after the
// UAPI Group's version format: digit runs, letter runs and the four ranked
// separators ~ - ^ . ; every other character is ignored.
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace malven::uapi_version {

// Compares two version texts. less: `a` is older; greater: `a` is newer.
// Never fails; equal texts may differ ("007" and "7").
std::weak_ordering strverscmp(std::string_view a, std::string_view b);

}  // namespace malven::uapi_version

namespace malven {

// One owned version text, ordered by uapi_version::strverscmp.
class Version {
 public:
  Version() = default;
  explicit Version(std::string text) : text_(std::move(text)) {}
  explicit Version(std::string_view text) : text_(text) {}
  explicit Version(const char* text) : text_(text) {}

  const std::string& text() const { return text_; }

  friend std::weak_ordering operator<=>(const Version& a, const Version& b) {
    return uapi_version::strverscmp(a.text_, b.text_);
  }
  // Equal in the order, which is not text equality: "1.07" == "1.7".
  friend bool operator==(const Version& a, const Version& b) { return uapi_version::strverscmp(a.text_, b.text_) == 0; }

 private:
  std::string text_;
};

}  // namespace malven
