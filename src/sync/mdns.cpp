#include "sync/mdns.h"

#include "sync/identity.h"

#ifdef QUORLEN_HAVE_AVAHI
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#endif

namespace quorlen::sync {

std::string host_label() { return slug(computer_name().value_or("quorlen-desktop"), "quorlen-desktop"); }

ServiceRecord make_service_record(const std::string& device_id, const std::string& display_name, std::uint16_t port) {
    ServiceRecord record;
    record.service_type = kServiceType;
    record.instance_name = display_name;
    record.host_name = host_label() + ".local.";
    record.address = local_ip_address().value_or("127.0.0.1");
    record.port = port;
    record.txt = {{"proto", std::to_string(kProtocolVersion)}, {"deviceId", device_id}, {"name", display_name}};
    return record;
}

#ifdef QUORLEN_HAVE_AVAHI

namespace {

// One Avahi client on its own poll thread with one entry group holding the record. Avahi's own
// record lifetimes are the ones announced: 120 s for host addresses, 4500 s for the rest.
class AvahiResponder final : public MdnsResponder {
public:
    ~AvahiResponder() override { shutdown(); }

    Status start(const ServiceRecord& record) {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return fail("cannot create the Avahi event loop");
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), nullptr, nullptr, &error);
        if (!client_) return fail(std::string("Avahi client: ") + avahi_strerror(error));
        group_ = avahi_entry_group_new(client_, nullptr, nullptr);
        if (!group_) return fail(std::string("Avahi entry group: ") + avahi_strerror(avahi_client_errno(client_)));

        // Avahi takes names without the trailing dot of the fully qualified form.
        std::string type = record.service_type;
        if (type.ends_with(".local.")) type.resize(type.size() - 7);
        std::string host = record.host_name;
        if (host.ends_with('.')) host.pop_back();

        // When the label is the machine's own host name, the daemon already answers for it;
        // a second address record for that name would collide with its own.
        const char* own = avahi_client_get_host_name(client_);
        bool own_name = own && host == std::string(own) + ".local";

        AvahiStringList* txt = nullptr;
        for (auto it = record.txt.rbegin(); it != record.txt.rend(); ++it)
            txt = avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
        int rc = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                      record.instance_name.c_str(), type.c_str(), nullptr,
                                                      own_name ? nullptr : host.c_str(), record.port, txt);
        avahi_string_list_free(txt);
        if (rc < 0) return fail(std::string("Avahi service record: ") + avahi_strerror(rc));
        if (!own_name) {
            AvahiAddress address;
            if (!avahi_address_parse(record.address.c_str(), AVAHI_PROTO_INET, &address))
                return fail("Avahi address: cannot parse " + record.address);
            rc = avahi_entry_group_add_address(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                               host.c_str(), &address);
            if (rc < 0) return fail(std::string("Avahi address record: ") + avahi_strerror(rc));
        }
        rc = avahi_entry_group_commit(group_);
        if (rc < 0) return fail(std::string("Avahi commit: ") + avahi_strerror(rc));
        if (avahi_threaded_poll_start(poll_) < 0) return fail("cannot start the Avahi event loop");
        started_ = true;
        return {};
    }

    void shutdown() override {
        if (!poll_) return;
        if (started_) avahi_threaded_poll_stop(poll_);
        // Freeing the client withdraws its entry groups.
        if (client_) avahi_client_free(client_);
        avahi_threaded_poll_free(poll_);
        poll_ = nullptr;
        client_ = nullptr;
        group_ = nullptr;
    }

private:
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    bool started_ = false;
};

}  // namespace

ResponderFactory system_responder_factory() {
    return [](const ServiceRecord& record) -> Result<std::unique_ptr<MdnsResponder>> {
        auto responder = std::make_unique<AvahiResponder>();
        QCHECK(responder->start(record));
        return std::unique_ptr<MdnsResponder>(std::move(responder));
    };
}

#else

ResponderFactory system_responder_factory() {
    return [](const ServiceRecord&) -> Result<std::unique_ptr<MdnsResponder>> {
        return fail("this build has no multicast DNS responder");
    };
}

#endif

}  // namespace quorlen::sync
