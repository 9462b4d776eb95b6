// SPDX-License-Identifier: MIT
// The directory that holds the file a path names, reached one component at
// a time through descriptors, so that a directory or link that another user
// controls cannot lead root's writes where the path did not say.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/unique_fd.h"

namespace linkreport::replacement {

// Where the file is: a directory held open (O_PATH) and the file's name in
// it, which is a regular file or nothing yet.
struct FilePlace {
    base::UniqueFd directory;
    std::string name;
};

// Something other than a regular file is there: a directory, a device, a
// FIFO, a socket, or a path that can only name a directory ("dir/", ".").
struct NotRegularFile {};

// A step of the path from a directory or link that a user other than root
// owns to one that someone else owns: how a user's symbolic link into
// root's directory would lead root's write there. Each name is the
// component as the path or a link gives it, which that user may have
// chosen; "/" for the root an absolute link starts from.
struct UnsafeStep {
    std::string from;
    unsigned fromOwner = 0;
    std::string to;
    unsigned toOwner = 0;
};

// A failed system call on the way: its errno.
struct PathError {
    int error = 0;
};

using PlaceOfFile = std::variant<FilePlace, NotRegularFile, UnsafeStep, PathError>;

// Follows `path` from "/" or the working directory, and symbolic links on
// it and at its end (at most 40), as the kernel would, except that it never
// passes from what a user other than root owns to what another owns: to a
// link, through a link, or by "..". A child directory of root's is the one
// exception, since only root can have put it there. Root is uid 0, or the
// overflow uid where the user namespace does not map it: what belongs to a
// user outside the namespace, which no user inside can have made.
PlaceOfFile placeOfFile(std::string_view path);

}  // namespace linkreport::replacement
