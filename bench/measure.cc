// SPDX-License-Identifier: MIT
// Runs commands alternately and reports, per command, the median wall time,
// the median ratio of its wall time to the first command's in the same
// round, the median user+system CPU time and the peak resident set size.
//
//   linkreport_measure ROUNDS -- LABEL COMMAND [ARG...] [-- LABEL COMMAND [ARG...]]...
//
// A command given with --partial instead of -- may also exit 1, as
// linkreport-all does for a partial report (in a child PID namespace, say),
// or 3, as its --check does for no finding in one.
//
// Each round runs every command once, in an order of its own drawn from a
// fixed-seed generator, so that every command follows every other about
// equally often: what a command leaves behind in the caches and the
// kernel's page lists weighs on whichever command runs next. (Rotating a
// fixed order would keep each command behind the same neighbour.) Standard
// input and output of the commands are /dev/null. Wall time is taken from
// just before fork to just after wait4; CPU time and peak RSS come from the
// child's own rusage as wait4 returns it.
//
// The kernel counts the pages that a child inherits at fork towards its
// peak RSS, so this parent is linked statically and keeps its own memory
// small: the figure stays the command's own.
//
// Output, one line per command:
//   LABEL WALL_MS RATIO CPU_MS RSS_KIB RSS_MAX_KIB
// Exits 1 if any run fails (non-zero status or a signal), 2 on bad usage.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

namespace {

struct Command {
    const char* label = nullptr;
    // Exit status 1 counts as success too.
    bool partialOk = false;
    std::vector<char*> argv;  // null-terminated
    std::vector<double> wallMs;
    std::vector<double> ratio;
    std::vector<double> cpuMs;
    std::vector<double> rssKib;
};

struct Run {
    double wallMs = 0;
    double cpuMs = 0;
    double rssKib = 0;
};

double nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

bool runOnce(const Command& command, int devNull, Run& run) {
    const double start = nowMs();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return false;
    }
    if (child == 0) {
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        execvp(command.argv[0], command.argv.data());
        std::fprintf(stderr, "cannot run %s: %s\n", command.argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return false;
        }
    }
    run.wallMs = nowMs() - start;
    if (!WIFEXITED(status) ||
        (WEXITSTATUS(status) != 0 &&
         !(command.partialOk && (WEXITSTATUS(status) == 1 || WEXITSTATUS(status) == 3)))) {
        std::fprintf(stderr, "%s failed (status %#x)\n", command.label, status);
        return false;
    }
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    run.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    run.rssKib = static_cast<double>(usage.ru_maxrss);
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: linkreport_measure ROUNDS -- LABEL COMMAND [ARG...] "
                 "[{--|--partial} LABEL COMMAND [ARG...]]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return usage();
    char* end = nullptr;
    const long rounds = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || rounds < 1) return usage();

    std::vector<Command> commands;
    for (int i = 2; i < argc; ++i) {
        const bool partial = std::strcmp(argv[i], "--partial") == 0;
        if (partial || std::strcmp(argv[i], "--") == 0) {
            if (i + 2 >= argc) return usage();
            commands.emplace_back();
            commands.back().partialOk = partial;
            commands.back().label = argv[++i];
            continue;
        }
        if (commands.empty()) return usage();
        commands.back().argv.push_back(argv[i]);
    }
    for (auto& command : commands) {
        if (command.argv.empty()) return usage();
        command.argv.push_back(nullptr);
        command.wallMs.reserve(static_cast<std::size_t>(rounds));
        command.ratio.reserve(static_cast<std::size_t>(rounds));
        command.cpuMs.reserve(static_cast<std::size_t>(rounds));
        command.rssKib.reserve(static_cast<std::size_t>(rounds));
    }

    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
        std::perror("/dev/null");
        return 1;
    }

    std::vector<Run> round(commands.size());
    std::vector<std::size_t> order(commands.size());
    for (std::size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    // The same orders on every run of the program, so that runs compare.
    std::mt19937 generator(20261221);
    for (long r = 0; r < rounds; ++r) {
        std::shuffle(order.begin(), order.end(), generator);
        for (const std::size_t which : order) {
            if (!runOnce(commands[which], devNull, round[which])) return 1;
        }
        for (std::size_t which = 0; which < commands.size(); ++which) {
            Command& command = commands[which];
            command.wallMs.push_back(round[which].wallMs);
            command.ratio.push_back(round[which].wallMs / round[0].wallMs);
            command.cpuMs.push_back(round[which].cpuMs);
            command.rssKib.push_back(round[which].rssKib);
        }
    }
    close(devNull);

    for (const auto& command : commands) {
        std::printf("%s %.4f %.4f %.4f %.0f %.0f\n", command.label, median(command.wallMs),
                    median(command.ratio), median(command.cpuMs), median(command.rssKib),
                    *std::max_element(command.rssKib.begin(), command.rssKib.end()));
    }
    return 0;
}
