/*
 * Builds Status values by hand and compares the whole JSON text made from them, so a renamed key,
 * a changed member order or an omitted null makes a test fail. One test pins the indented form
 * from status_to_pretty, the other the compact form of status_to_json together with the text of
 * each UpdatableState.
 */
#include "state/status_report.hpp"

#include <gtest/gtest.h>

namespace malven {
namespace {

// Leaves versions unset, which prints as null. Seconds count from the Unix epoch, so 0 prints as
// 1970-01-01T00:00:00Z.
ContentMetadata meta(const char* version, std::int64_t seconds) {
  return ContentMetadata{*Timestamp::from_unix(seconds), version, std::nullopt};
}

TEST(StatusJson, PrettyFormWithEveryMember) {
  Status s;
  s.components["EFI"] =
      ComponentStatus{meta("A", 0), meta("B", 1), meta("B", 1), UpdatableState::Upgradable, std::nullopt};
  // 1700000000 seconds is 2023-11-14T22:13:20Z, the timestamp expected below.
  ContentMetadata with_packages = meta("grub2-2.06-94", 1700000000);
  with_packages.versions = std::vector<Module>{{"grub2", "2.06-94"}};
  // BIOS goes in after EFI but is expected first, because std::map iterates its keys in sorted
  // order.
  s.components["BIOS"] =
      ComponentStatus{with_packages, std::nullopt, std::nullopt, UpdatableState::NoUpdateAvailable, meta("old", 2)};
  s.adoptable["BIOS"] = Adoptable{meta("probe", 3), true};
  // The line breaks and blanks of the raw string are part of the comparison, so reindenting it
  // breaks the test. It stops at the closing brace, since the result has no final line feed.
  EXPECT_EQ(status_to_pretty(s), R"({
  "components": {
    "BIOS": {
      "installed": {
        "timestamp": "2023-11-14T22:13:20Z",
        "version": "grub2-2.06-94",
        "versions": [
          {
            "name": "grub2",
            "rpm_evr": "2.06-94"
          }
        ]
      },
      "interrupted": null,
      "update": null,
      "updatable": "no-update-available",
      "adopted-from": {
        "timestamp": "1970-01-01T00:00:02Z",
        "version": "old",
        "versions": null
      }
    },
    "EFI": {
      "installed": {
        "timestamp": "1970-01-01T00:00:00Z",
        "version": "A",
        "versions": null
      },
      "interrupted": {
        "timestamp": "1970-01-01T00:00:01Z",
        "version": "B",
        "versions": null
      },
      "update": {
        "timestamp": "1970-01-01T00:00:01Z",
        "version": "B",
        "versions": null
      },
      "updatable": "upgradable",
      "adopted-from": null
    }
  },
  "adoptable": {
    "BIOS": {
      "version": {
        "timestamp": "1970-01-01T00:00:03Z",
        "version": "probe",
        "versions": null
      },
      "confident": true
    }
  }
})");
}

TEST(StatusJson, EmptyStatusAndEveryUpdatableText) {
  // Empty maps stay on one line as {} instead of opening an indented block.
  EXPECT_EQ(status_to_pretty(Status{}), "{\n  \"components\": {},\n  \"adoptable\": {}\n}");
  const std::pair<UpdatableState, const char*> texts[] = {
      {UpdatableState::NoUpdateAvailable, "no-update-available"},
      {UpdatableState::AtLatestVersion, "at-latest-version"},
      {UpdatableState::Upgradable, "upgradable"},
      {UpdatableState::WouldDowngrade, "would-downgrade"},
  };
  for (const auto& [state, text] : texts) {
    Status s;
    s.components["EFI"] = ComponentStatus{meta("A", 0), std::nullopt, std::nullopt, state, std::nullopt};
    s.adoptable["X"] = Adoptable{meta("p", 0), false};
    const std::string out = json::to_compact(status_to_json(s));
    // The std::string around the first literal is what makes + concatenate: a bare literal and the
    // pointer text cannot be added.
    EXPECT_EQ(out, std::string(R"({"components":{"EFI":{"installed":{"timestamp":"1970-01-01T00:00:00Z","version":"A",)"
                               R"("versions":null},"interrupted":null,"update":null,"updatable":")") +
                       text +
                       R"(","adopted-from":null}},"adoptable":{"X":{"version":{"timestamp":"1970-01-01T00:00:00Z",)"
                       R"("version":"p","versions":null},"confident":false}}})");
  }
}

}  // namespace
}  // namespace malven
