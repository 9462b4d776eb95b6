// SPDX-License-Identifier: MIT
// The owner census against hostile runtime files: 100 Docker containers
// whose config.v2.json is 16 MiB each of what costs a reader most (nesting,
// one long string, a long array, many members), and 100 CNI cache files of
// 16 MiB named for the sandboxes of 100 pods that no other source names.
// The files are hard links of four, so the tree costs 64 MiB of disk.
//
//   linkreport_owner_files [DIRECTORY]     (default: a new one under /tmp)
//
// The census runs in a child, over the tree as its root; wall time is taken
// around fork and wait4, peak RSS from the child's rusage. Prints
//   owners N named N unnamed-past-budget N wall_ms N peak_rss_kib N
// and exits 1 when the run took over 5 s or 32 MiB.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "owners/owners.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t fileSize = std::size_t{16} * 1024 * 1024;
constexpr int containers = 100;
constexpr double wallLimitMs = 5000;
constexpr long rssLimitKib = 32 * 1024;

std::string hexId(int n, char kind) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08x", n);
    return std::string(56, kind) + digits;
}

// Writes `size` bytes of `head`, then `fill` repeated, then `tail`, in small
// writes, so that this parent stays small.
void writeHostile(const fs::path& path, const std::string& head, const std::string& fill,
                  const std::string& tail) {
    fs::create_directories(path.parent_path());
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        std::perror(path.c_str());
        std::exit(2);
    }
    std::size_t written = std::fwrite(head.data(), 1, head.size(), out);
    while (written + fill.size() + tail.size() <= fileSize) {
        written += std::fwrite(fill.data(), 1, fill.size(), out);
    }
    written += std::fwrite(tail.data(), 1, tail.size(), out);
    while (written < fileSize) {
        written += std::fwrite(" ", 1, 1, out);
    }
    std::fclose(out);
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        std::perror(path.c_str());
        std::exit(2);
    }
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
}

void buildTree(const fs::path& root) {
    writeText(root / "proc/self/mountinfo", "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    writeText(root / "proc/stat", "cpu  1 2 3\nbtime 1798850000\n");
    // Four hostile shapes, each a valid document to its end where the
    // reader lets it get there.
    const std::vector<fs::path> shapes = {root / "shape-nested", root / "shape-string",
                                          root / "shape-array", root / "shape-members"};
    writeHostile(shapes[0], "", "[", "");
    writeHostile(shapes[1], R"({"ID":")", "a", R"("})");
    writeHostile(shapes[2], R"({"Config":[)", "1,", R"(1],"ID":"x"})");
    writeHostile(shapes[3], "{", R"("Name":"/n",)", R"("ID":"x"})");
    fs::create_directories(root / "var/lib/cni/results");
    for (int i = 0; i < containers; ++i) {
        const std::string id = hexId(i, 'd');
        const fs::path config = root / "var/lib/docker/containers" / id / "config.v2.json";
        fs::create_directories(config.parent_path());
        fs::create_hard_link(shapes[static_cast<std::size_t>(i) % shapes.size()], config);
        const std::string sandbox = hexId(i, 'c');
        const std::string uid = "0000" + std::to_string(1000 + i);
        fs::create_hard_link(shapes[static_cast<std::size_t>(i) % shapes.size()],
                             root / ("var/lib/cni/results/cbr0-" + sandbox + "-eth0"));
        const std::string docker = "/system.slice/docker-" + id + ".scope";
        const std::string pod = "/kubepods/pod" + uid + "/" + sandbox;
        fs::create_directories(root / ("sys/fs/cgroup" + docker));
        fs::create_directories(root / ("sys/fs/cgroup" + pod));
        writeText(root / ("proc/" + std::to_string(1000 + i) + "/cgroup"), "0::" + docker + "\n");
        writeText(root / ("proc/" + std::to_string(2000 + i) + "/cgroup"), "0::" + pod + "\n");
    }
}

// The census over `root`, as linkreport-all runs it; the counts on stdout.
int census(const fs::path& root) {
    linkreport::owners::OwnerCensus census({root.string()});
    for (int i = 0; i < containers; ++i) {
        for (const int pid : {1000 + i, 2000 + i}) {
            const std::string directory = (root / ("proc/" + std::to_string(pid))).string();
            const int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            census.addProcess(fd, pid, static_cast<std::uint64_t>(pid));
            ::close(fd);
        }
    }
    std::size_t owners = 0;
    std::size_t named = 0;
    for (int i = 0; i < containers; ++i) {
        for (const int pid : {1000 + i, 2000 + i}) {
            for (const auto& owner : census.ownersOf(static_cast<std::uint64_t>(pid))) {
                ++owners;
                named += owner.name.empty() ? 0 : 1;
            }
        }
    }
    std::size_t unreadable = 0;
    for (const auto& [error, count] : census.unnamed().unreadable)
        unreadable += count;
    std::printf("owners %zu named %zu past-budget %zu unreadable %zu ", owners, named,
                census.unnamed().pastBudget, unreadable);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root;
    bool made = false;
    if (argc > 1) {
        root = argv[1];
    } else {
        std::string pattern = "/tmp/linkreport-owner-files-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 2;
        }
        root = pattern;
        made = true;
    }
    if (!fs::exists(root / "shape-nested")) buildTree(root);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) _exit(census(root));
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    const double wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("wall_ms %.0f peak_rss_kib %ld\n", wallMs, usage.ru_maxrss);
    if (made) {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    const bool within = WIFEXITED(status) && WEXITSTATUS(status) == 0 && wallMs <= wallLimitMs &&
                        usage.ru_maxrss <= rssLimitKib;
    return within ? 0 : 1;
}
