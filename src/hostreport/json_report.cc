// SPDX-License-Identifier: MIT
#include "hostreport/json_report.h"

#include <sys/socket.h>

#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "hostmodel/owner_lines.h"
#include "hostreport/host_texts.h"
#include "hostreport/json_findings.h"
#include "hostreport/json_link_fields.h"
#include "pairing/veth_pairs.h"
#include "report/output.h"
#include "rtnetlink/query_error.h"
#include "text/text_forms.h"

namespace linkreport::hostreport {
namespace {

using rtnetlink::LinkRecord;

// Writes the fixed layout; every string passes through one of the report's
// escapes before the JSON writer escapes it again for JSON.
class DocumentWriter {
public:
    DocumentWriter(const HostModel& model, std::string& out, const Selected& selected)
        : model_(model),
          selected_(selected),
          discovery_(model.discovery),
          reading_(model.reading),
          sink_(out),
          json_(sink_) {}

    void write() {
        json_.StartObject();
        key("schema");
        json_.Int(jsonSchemaVersion);
        key("namespaces");
        json_.StartArray();
        for (std::size_t i = 0; i < discovery_.namespaces.size(); ++i) {
            if (showsSpace(selected_.shown, i)) writeNamespace(i);
        }
        json_.EndArray();
        key("notShown");
        writeNotShown();
        key("error");
        if (discovery_.error != 0) {
            escapedString(rtnetlink::systemErrorText(discovery_.error));
        } else {
            json_.Null();
        }
        writeFindingsMembers(json_, text_, model_);
        writeSelection();
        json_.EndObject();
        sink_.finish();
    }

private:
    void key(std::string_view name) { json_.Key(name.data(), size(name)); }

    // "selection": the criteria applied and whether anything met them; not
    // there for the whole report, whose document stays as it was.
    void writeSelection() {
        if (selected_.selection == nullptr || selected_.shown == nullptr) return;
        key("selection");
        json_.StartObject();
        const Selection& selection = *selected_.selection;
        for (const auto& [name, criterion] :
             {std::pair{"owner", &selection.owner}, std::pair{"link", &selection.link},
              std::pair{"netns", &selection.netns}}) {
            key(name);
            if (*criterion) {
                escapedString(**criterion);
            } else {
                json_.Null();
            }
        }
        key("matched");
        json_.Bool(selected_.shown->matched);
        json_.EndObject();
    }

    // Text that is ASCII by construction: numbers, addresses, the layout's
    // own words.
    void asciiString(std::string_view text) { json_.String(text.data(), size(text)); }

    // Any other text, errors too, goes through the report's name escape,
    // which leaves printable ASCII as it is: so every string is UTF-8.

    void escapedString(std::string_view raw) {
        text_.clear();
        report::appendEscapedName(text_, raw);
        asciiString(text_);
    }

    void escapedHeaderString(std::string_view raw) {
        text_.clear();
        report::appendEscapedHeaderName(text_, raw);
        asciiString(text_);
    }

    // An absent value becomes null while a present 0 is written as 0, so a reader can tell the two
    // apart.
    template <typename T>
    void optionalInteger(const std::optional<T>& value) {
        if (value) {
            json_.Int64(*value);
        } else {
            json_.Null();
        }
    }

    // An array with an object for each of `items`, whose members `each`
    // writes.
    template <typename Items, typename Each>
    void objects(const Items& items, Each each) {
        json_.StartArray();
        for (const auto& item : items) {
            json_.StartObject();
            each(item);
            json_.EndObject();
        }
        json_.EndArray();
    }

    static rapidjson::SizeType size(std::string_view text) {
        return static_cast<rapidjson::SizeType>(text.size());
    }

    void writeNamespace(std::size_t position) {
        const netns::NetworkNamespace& space = discovery_.namespaces[position];
        const NamespaceReading& reading = reading_.namespaces[position];
        json_.StartObject();
        key("inode");
        if (space.id) {
            json_.Uint64(space.id->inode);
        } else {
            json_.Null();
        }
        key("current");
        json_.Bool(space.current);
        key("paths");
        objects(space.mountPaths, [&](const netns::MountPath& path) {
            key("path");
            escapedHeaderString(path.path);
            key("mountNamespacePid");
            optionalInteger(path.mountNamespaceOf);
        });
        key("processes");
        json_.StartObject();
        key("count");
        json_.Uint64(space.processCount);
        key("seen");
        json_.Bool(model_.everyProcessSeen());
        key("lowest");
        objects(space.lowestProcesses, [&](const netns::ProcessEntry& process) {
            key("pid");
            json_.Int64(process.pid);
            key("comm");
            escapedHeaderString(process.comm);
        });
        json_.EndObject();
        key("owners");
        objects(reading.owners, [&](const owners::Owner& owner) {
            key("kind");
            asciiString(ownerKindName(owner.kind));
            key("id");
            optionalHeaderName(owner.id);
            key("name");
            if (owner.kind == owners::Owner::Kind::kubernetesPod) {
                optionalPodField(owner.name);
            } else {
                optionalHeaderName(owner.name);
            }
            key("uid");
            optionalHeaderName(owner.uid);
            key("namespace");
            optionalPodField(owner.podNamespace);
            key("user");
            optionalInteger(owner.user);
            key("confirmed");
            json_.Bool(owner.confirmed);
        });
        key("error");
        const auto& links = reading.dump.links;
        if (reading.enterError != 0) {
            escapedString(enterErrorText(reading.enterError));
        } else if (links.error) {
            escapedString(report::linkListErrorText(*links.error));
        } else {
            json_.Null();
        }
        key("links");
        json_.StartArray();
        if (reading.enterError == 0 && !links.error) writeLinks(position);
        json_.EndArray();
        json_.EndObject();
    }

    // The owner's text as the owner line escapes it, or null where the
    // runtime's files gave none.
    void optionalHeaderName(std::string_view text) {
        if (text.empty()) {
            json_.Null();
        } else {
            escapedHeaderString(text);
        }
    }

    void optionalPodField(std::string_view text) {
        if (text.empty()) {
            json_.Null();
            return;
        }
        text_.clear();
        appendEscapedPodField(text_, text);
        asciiString(text_);
    }

    void writeLinks(std::size_t space) {
        const NamespaceReading& reading = reading_.namespaces[space];
        const std::vector<LinkRecord>& links = reading.dump.links.links;
        const auto& addresses = reading.dump.addresses;
        for (std::size_t i = 0; i < links.size(); ++i) {
            if (!showsLink(selected_.shown, space, i)) continue;
            const LinkRecord& link = links[i];
            const pairing::LinkEnds& ends = model_.endsOf(space, i);
            json_.StartObject();
            key("index");
            json_.Int64(link.index);
            key("name");
            escapedString(link.name);
            key("hardwareAddress");
            if (link.hardwareAddress.empty()) {
                json_.Null();
            } else {
                text_.clear();
                report::appendHardwareAddressText(text_, link.hardwareAddress);
                asciiString(text_);
            }
            key("mtu");
            json_.Uint(link.mtu);
            key("up");
            json_.Bool(link.up);
            key("kind");
            escapedString(link.kind);
            key("parentIndex");
            json_.Int64(link.parentIndex);
            key("linkNetnsId");
            optionalInteger(link.linkNetnsId);
            key("master");
            if (ends.master) {
                escapedString(model_.link(*ends.master).name);
            } else {
                json_.Null();
            }
            writeAddresses(addresses, i);
            key("peer");
            const pairing::PeerLine peer = link.kind == "veth" ? ends.peer : pairing::PeerUnknown{};
            const bool unknown =
                link.kind == "veth" && std::holds_alternative<pairing::PeerUnknown>(peer);
            if (const auto* far = std::get_if<pairing::PeerInNamespace>(&peer)) {
                // Both ends confirmed each other: the far end's index is this
                // end's IFLA_LINK.
                writeFarLink(far->name, link.parentIndex, far->namespaceInode, far->up);
            } else if (const auto* local = std::get_if<pairing::LocalPeer>(&peer)) {
                writeFarLink(local->name, model_.link(*ends.peerAt).index, std::nullopt, local->up);
            } else {
                json_.Null();
            }
            key("peerUnknown");
            json_.Bool(unknown);
            writeLinkState(json_, link);
            const pairing::Parent& parent = parentOf(reading, i);
            key("parent");
            if (const auto* on = std::get_if<pairing::ParentLink>(&parent)) {
                writeFarLink(on->name, on->index, on->namespaceInode, on->up);
            } else {
                json_.Null();
            }
            key("parentUnknown");
            json_.Bool(std::holds_alternative<pairing::ParentElsewhere>(parent));
            key("vlanId");
            optionalInteger(link.vlanId);
            key("vni");
            optionalInteger(link.vni);
            writeCounters(json_, link.counters);
            writeBridgeFields(json_, link);
            key("addressDetails");
            json_.StartArray();
            if (!addresses.error) {
                for (const rtnetlink::AddressRecord& address : addresses.addresses[i])
                    writeAddressDetail(json_, text_, address);
            }
            json_.EndArray();
            json_.EndObject();
        }
    }

    // "addresses" and "addressError" of link `i`.
    void writeAddresses(const rtnetlink::AddressesByLink& addresses, std::size_t i) {
        const rtnetlink::MaybeError& error = addresses.error;
        key("addresses");
        json_.StartArray();
        if (!error) {
            for (const rtnetlink::AddressRecord& address : addresses.addresses[i]) {
                if (address.family != AF_INET) continue;
                text_.clear();
                report::appendNetworkText(text_, address.network);
                asciiString(text_);
            }
        }
        json_.EndArray();
        key("addressError");
        if (error) {
            escapedString(error->text);
        } else {
            json_.Null();
        }
    }

    // A veth's peer or a link's parent.
    void writeFarLink(std::string_view farName, std::int64_t index,
                      std::optional<std::uint64_t> namespaceInode, bool up) {
        json_.StartObject();
        key("name");
        escapedString(farName);
        key("index");
        json_.Int64(index);
        key("namespace");
        if (namespaceInode) {
            json_.Uint64(*namespaceInode);
        } else {
            json_.Null();
        }
        key("up");
        json_.Bool(up);
        json_.EndObject();
    }

    // The ledger's entries said after the namespaces; null for none.
    void writeNotShown() {
        const std::vector<const NotShown*> entries = model_.hostWide();
        if (entries.empty()) {
            json_.Null();
            return;
        }
        std::size_t processes = 0;
        const NotShown* first = nullptr;
        for (const NotShown* entry : entries) {
            if (entry->what == Unseen::processes) processes += entry->count;
            if (first == nullptr && entry->error != 0) first = entry;
        }
        json_.StartObject();
        key("processes");
        json_.Uint64(processes);
        key("error");
        escapedString((first != nullptr ? first : entries.front())->reason);
        key("reasons");
        json_.StartArray();
        for (const NotShown* entry : entries) {
            json_.StartObject();
            key("what");
            asciiString(unseenName(entry->what));
            key("count");
            json_.Uint64(entry->count);
            key("error");
            escapedString(entry->reason);
            json_.EndObject();
        }
        json_.EndArray();
        json_.EndObject();
    }

    const HostModel& model_;
    const Selected& selected_;
    const netns::Discovery& discovery_;
    const HostReading& reading_;
    StringSink sink_;
    Writer json_;
    // Reused for every escaped text, so that composing one allocates nothing
    // once it has grown.
    std::string text_;
};

}  // namespace

int writeHostJson(const HostModel& model, int fd, const Selected& selected) {
    std::string out;
    DocumentWriter(model, out, selected).write();
    out += '\n';
    return report::writeAll(fd, out);
}

int writeOutOfMemoryJson(int fd) noexcept {
    return report::writeAll(
        fd, R"({"schema":1,"namespaces":[],"notShown":null,"error":"cannot allocate memory",)"
            R"("findings":[],"withheldFindings":[]})"
            "\n");
}

}  // namespace linkreport::hostreport
