// SPDX-License-Identifier: MIT
// The one reader of mountinfo, for every layer that looks at mounts. A line
// is
//   ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTS
// with fields separated by single spaces. The kernel escapes exactly four
// bytes inside a path, as three octal digits: space \040, tab \011, newline
// \012 and backslash \134. Anything else after a backslash, and a bare tab,
// is not the kernel's, and the field is refused rather than guessed at. A
// table is read a piece at a time, within a budget, so that what it costs
// grows with the lines a caller keeps, not with the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace linkreport::base {

// What one reader takes of all the mount tables it reads: a user can make
// many cheap copies of a table tens of megabytes long. A host's own has a
// few thousand lines of a few hundred bytes.
inline constexpr std::size_t mountTableBudget = std::size_t{64} << 20U;

// The fields of one line that readers use, as the kernel wrote them.
struct MountinfoFields {
    std::string_view device{};
    std::string_view root{};
    std::string_view mountPoint{};
    std::string_view type{};
    std::string_view superOptions{};
};

// The fields of `line`; none where it does not have the kernel's shape.
std::optional<MountinfoFields> mountinfoFields(std::string_view line);

// `field` with the kernel's escapes undone; none for a bare tab or any
// other escape.
std::optional<std::string> unescapedMountField(std::string_view field);

// A mount point, unescaped: none unless absolute (a relative one would be
// opened against the working directory) and free of NUL.
std::optional<std::string> mountPointPath(std::string_view field);

// "0:4", as the kernel writes st_dev: the device number stat gives.
std::optional<std::uint64_t> mountDevice(std::string_view field);

using MountinfoLineTaker = std::function<void(const MountinfoFields& fields)>;

// Each line of `text` that has the kernel's shape, in order.
void forEachMountinfoLine(std::string_view text, const MountinfoLineTaker& take);

// Reads the mountinfo open at `fd` to its end, handing `take` each line
// that has the kernel's shape as soon as it is whole, and taking what it
// reads from `budget`: 0, the errno of a read, or EFBIG when the budget ran
// out before the end (the lines taken until then stand; one cut short is
// dropped).
int readMountinfo(const UniqueFd& fd, std::size_t& budget, const MountinfoLineTaker& take);

}  // namespace linkreport::base
