#pragma once

// File names compared as any case-insensitive file system may compare them, or more loosely: two
// names one such file system takes for the same file fold to the same text. Folded past the
// strictest of them (ext4's and f2fs's casefolding: Unicode case folding of the canonical
// decomposition; FAT, exFAT and NTFS: an upper-case table): compatibility decomposition, Unicode
// case folding, marks and default-ignorable code points dropped, and the dotless i taken for i (the
// upper-case tables map it to I). So ".ZEMBRA.key" and ".zembra.key" are one name, and so are
// ".zembra.key" with its k written as the Kelvin sign (U+212A), and "state" with its s written as
// the long s (U+017F). Names that are not UTF-8 are folded in ASCII alone, as such file systems
// compare them byte for byte.

#include <string>
#include <string_view>

namespace name_fold {

std::string folded(std::string_view name);

// Whether the two names may name one file on a case-insensitive file system.
bool same(std::string_view a, std::string_view b);

}  // namespace name_fold
