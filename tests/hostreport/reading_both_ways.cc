// SPDX-License-Identifier: MIT
#include "reading_both_ways.h"

#include <grp.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>

#include "host_harness.h"
#include "hostmodel/exit_status.h"
#include "hostreading/host_reader.h"
#include "hostreading/namespace_access.h"
#include "hostreport/check_report.h"
#include "hostreport/json_report.h"
#include "hostreport/text_report.h"
#include "netns/namespaces.h"
#include "report/report.h"
#include "rtnetlink/socket_calls.h"

namespace linkreport::testing {

BothReports readAndWriteBoth(uid_t uid) {
    BothReports both;
    const int text = ::memfd_create("text", MFD_CLOEXEC);
    const int json = ::memfd_create("json", MFD_CLOEXEC);
    const int statuses = ::memfd_create("statuses", MFD_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                         ::setresuid(uid, uid, uid) != 0)) {
            ::_exit(3);
        }
        netns::Discovery discovery;
        hostreport::HostReading reading = hostreport::discoverAndReadHost(
            discovery,
            [](const netns::NamespaceListener& found) {
                return netns::discoverNamespaces({}, {}, found);
            },
            [] {}, hostreport::systemNamespaceAccess(), rtnetlink::systemSocketCalls());
        const hostreport::HostModel model =
            hostreport::modelOf(std::move(discovery), std::move(reading));
        if (hostreport::writeHostReport(model, report::reportStyles(), text,
                                        styling::ColourProfile::Plain) != 0 ||
            hostreport::writeHostJson(model, json) != 0) {
            ::_exit(4);
        }
        const std::string line = std::to_string(model.exitStatus);
        ::_exit(::write(statuses, line.data(), line.size()) < 0 ? 4 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        both.failure = "the reading child failed: " + std::to_string(status);
    }
    both.text = readAll(text);
    both.json = readAll(json);
    std::istringstream(readAll(statuses)) >> both.status;
    ::close(text);
    ::close(json);
    ::close(statuses);
    return both;
}

}  // namespace linkreport::testing
