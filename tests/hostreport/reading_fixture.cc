// SPDX-License-Identifier: MIT
#include "reading_fixture.h"

#include <utility>

namespace linkreport::hostreport::fixture {

HostReading readMade(const OwnedDiscovery& found, NamespaceAccess& access,
                     rtnetlink::SocketCalls& kernel) {
    Discovery discovery;
    HostReading reading = discoverAndReadHost(
        discovery, [&found](const netns::NamespaceListener&) { return found.discovery; }, [] {},
        access, kernel);
    for (std::size_t i = 0; i < reading.namespaces.size() && i < found.owners.size(); ++i)
        reading.namespaces[i].owners = found.owners[i];
    return reading;
}

NetworkNamespace space(std::optional<std::uint64_t> inode, std::vector<MountPath> paths,
                       std::vector<ProcessEntry> processes, std::size_t count, bool current) {
    NetworkNamespace made;
    if (inode) made.id = NamespaceId{.device = 4, .inode = *inode};
    made.current = current;
    made.mountPaths = std::move(paths);
    made.lowestProcesses = std::move(processes);
    made.processCount = count;
    return made;
}

ExchangeScript& scriptVisit(FakeKernel& kernel, std::vector<LinkFields> links,
                            std::vector<AddressFields> addresses) {
    return scriptAddresses(scriptLinks(kernel.scriptExchange(), std::move(links)),
                           std::move(addresses));
}

AddressFields address(std::uint32_t index, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                      std::uint8_t d) {
    const auto bytes = ipv4(a, b, c, d);
    return {.index = index, .prefixLength = 24, .local = bytes, .address = bytes};
}

std::string peerIn(const std::string& name, std::uint64_t inode, const std::string& label) {
    return "   Peer: " + name + " in network namespace " + std::to_string(inode) +
           (label.empty() ? "" : " (" + label + ")") + "\n";
}

}  // namespace linkreport::hostreport::fixture
