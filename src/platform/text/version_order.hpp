// Ordering of package version numbers in the public package index's scheme: an optional epoch
// ("1!"), numeric release segments ("1.2.0"), a pre-release ("a1", "b2", "rc3" and their long
// spellings), a post-release (".post1", "-1"), a development release (".dev4") and a local label
// ("+ubuntu.1"). Texts are read case-insensitively, with surrounding white space and a leading "v"
// allowed, and with "-", "_" or "." between the parts as the scheme permits.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace version_order {

// The text is not a version number of the scheme.
class InvalidVersion : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class Version {
 public:
  // Throws InvalidVersion: "Invalid version: '<text>'".
  explicit Version(std::string_view text);

  std::uint64_t epoch() const { return epoch_; }
  const std::vector<std::uint64_t>& release() const { return release_; }
  bool is_prerelease() const { return pre_.has_value() || dev_.has_value(); }
  // The normalised text ("1.0rc1", "2!1.0.post2.dev3+abc.5").
  std::string str() const;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

 private:
  struct Pre {
    int kind;  // 0 = a, 1 = b, 2 = rc
    std::uint64_t number;
  };
  using LocalPart = std::variant<std::uint64_t, std::string>;

  std::uint64_t epoch_ = 0;
  std::vector<std::uint64_t> release_;
  std::optional<Pre> pre_;
  std::optional<std::uint64_t> post_;
  std::optional<std::uint64_t> dev_;
  std::vector<LocalPart> local_;
};

// Parses `text`, or nullopt when it is not a version.
std::optional<Version> try_parse(std::string_view text);

}  // namespace version_order
