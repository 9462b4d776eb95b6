// SPDX-License-Identifier: MIT
#include "support/stalling_fuse.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <vector>

namespace linkreport::testing {
namespace {

constexpr std::uint64_t fileNode = 2;

void reply(int fuse, std::uint64_t unique, int error, const void* body, std::size_t size) {
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(sizeof header + (error == 0 ? size : 0));
    header.error = -error;
    header.unique = unique;
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(body), error == 0 ? size : 0}};
    // The kernel refuses a reply only once the file system is gone, and then nobody waits for it.
    if (::writev(fuse, parts, 2) < 0) return;
}

fuse_attr attributesOf(std::uint64_t node) {
    fuse_attr attr{};
    attr.ino = node;
    attr.mode = node == fileNode ? (S_IFREG | 0644) : (S_IFDIR | 0755);
    attr.nlink = node == fileNode ? 1 : 2;
    attr.blksize = 4096;
    return attr;
}

// The server's loop: never returns.
[[noreturn]] void serve(int fuse, int control, int reports) {
    pid_t served = 0;
    std::vector<char> buffer(1 << 20 | 4096);
    while (true) {
        const ssize_t got = ::read(fuse, buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == ENOENT)) continue;
        if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) ::_exit(0);
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof in);
        const char* body = buffer.data() + sizeof in;
        switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_in init{};
                std::memcpy(&init, body, sizeof init);
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = 31;
                out.max_readahead = init.max_readahead;
                out.max_background = 16;
                out.congestion_threshold = 12;
                out.max_write = 4096;
                out.time_gran = 1;
                reply(fuse, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_LOOKUP: {
                if (in.nodeid != FUSE_ROOT_ID || std::string_view(body) != "f") {
                    reply(fuse, in.unique, ENOENT, nullptr, 0);
                    break;
                }
                fuse_entry_out out{};
                out.nodeid = fileNode;
                out.generation = 1;
                out.entry_valid = 3600;
                out.attr_valid = 3600;
                out.attr = attributesOf(fileNode);
                reply(fuse, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out out{};
                out.attr_valid = 3600;
                out.attr = attributesOf(in.nodeid);
                reply(fuse, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_OPEN:
            case FUSE_OPENDIR: {
                fuse_open_out out{};
                out.fh = 1;
                reply(fuse, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_FLUSH: {
                for (pid_t told = 0; ::read(control, &told, sizeof told) == sizeof told;)
                    served = told;
                if (served != 0 && static_cast<pid_t>(in.pid) == served) {
                    reply(fuse, in.unique, 0, nullptr, 0);
                } else {
                    const auto pid = static_cast<pid_t>(in.pid);
                    // A test that misses this report fails on its own guard.
                    if (::write(reports, &pid, sizeof pid) < 0) break;
                }
                break;
            }
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                break;
            case FUSE_RELEASE:
            case FUSE_RELEASEDIR:
            case FUSE_DESTROY:
                reply(fuse, in.unique, 0, nullptr, 0);
                break;
            default:
                reply(fuse, in.unique, ENOSYS, nullptr, 0);
                break;
        }
    }
}

}  // namespace

StallingFuse::StallingFuse(const std::string& directory) : directory_(directory) {
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        unavailable_ =
            "no /dev/fuse to serve a file system from: " + std::string(std::strerror(errno));
        return;
    }
    const std::string options =
        "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("linkreport-test", directory.c_str(), "fuse", MS_NOSUID | MS_NODEV,
                options.c_str()) != 0) {
        unavailable_ = errno == ENODEV ? "the fuse module is not available here"
                                       : "cannot mount a FUSE file system: " +
                                             std::string(std::strerror(errno));
        ::close(fuse);
        return;
    }
    mounted_ = true;
    int control[2];
    int reports[2];
    if (::pipe2(control, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(reports, O_CLOEXEC) != 0) {
        unavailable_ = "no pipe";
        ::close(fuse);
        return;
    }
    server_ = ::fork();
    if (server_ == 0) {
        ::close(control[1]);
        ::close(reports[0]);
        serve(fuse, control[0], reports[1]);
    }
    // The server alone holds the device: once it stops, the connection ends.
    ::close(fuse);
    ::close(control[0]);
    ::close(reports[1]);
    control_ = control[1];
    reports_ = reports[0];
}

StallingFuse::~StallingFuse() {
    stop();
    if (mounted_) ::umount2(directory_.c_str(), MNT_DETACH);
    if (control_ >= 0) ::close(control_);
    if (reports_ >= 0) ::close(reports_);
}

void StallingFuse::serveFlushesOf(pid_t pid) const {
    // A lost request leaves the flushes unanswered, which the caller's guard reports.
    if (::write(control_, &pid, sizeof pid) < 0) return;
}

pid_t StallingFuse::nextUnanswered(std::chrono::milliseconds guard) {
    pollfd ready{reports_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(guard.count())) != 1) return 0;
    pid_t pid = 0;
    return ::read(reports_, &pid, sizeof pid) == sizeof pid ? pid : 0;
}

void StallingFuse::stop() {
    if (server_ > 0) {
        ::kill(server_, SIGKILL);
        while (::waitpid(server_, nullptr, 0) < 0 && errno == EINTR) {
        }
        server_ = -1;
    }
}

}  // namespace linkreport::testing
