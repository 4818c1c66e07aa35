#include "sync/mdns.h"

#include "sync/identity.h"

#ifdef QUORLEN_HAVE_AVAHI
#include <dlfcn.h>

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

// The Avahi client library, opened the first time the service is announced: a program whose
// sync is off (most starts) never loads it, nor the D-Bus library it brings.
struct AvahiLibrary {
#define QUORLEN_AVAHI_FUNCTIONS(X)                                                                          \
    X(avahi_threaded_poll_new) X(avahi_threaded_poll_get) X(avahi_threaded_poll_start)                      \
    X(avahi_threaded_poll_stop) X(avahi_threaded_poll_free) X(avahi_client_new) X(avahi_client_free)        \
    X(avahi_client_errno) X(avahi_client_get_host_name) X(avahi_strerror) X(avahi_entry_group_new)          \
    X(avahi_entry_group_add_service_strlst) X(avahi_entry_group_add_address) X(avahi_entry_group_commit)    \
    X(avahi_string_list_add_pair) X(avahi_string_list_free) X(avahi_address_parse)
#define QUORLEN_AVAHI_POINTER(name) decltype(&::name) name = nullptr;
    QUORLEN_AVAHI_FUNCTIONS(QUORLEN_AVAHI_POINTER)
#undef QUORLEN_AVAHI_POINTER
    std::string error;  // why it could not be opened; empty when it was
};

const AvahiLibrary& avahi() {
    static const AvahiLibrary library = [] {
        AvahiLibrary lib;
        // Kept open for the rest of the process: responders may live until its end.
        void* handle = ::dlopen("libavahi-client.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            lib.error = std::string("cannot load the Avahi client library: ") + (why ? why : "unknown error");
            return lib;
        }
#define QUORLEN_AVAHI_LOOKUP(name)                                                   \
    lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));          \
    if (!lib.name && lib.error.empty()) lib.error = "the Avahi client library has no " #name;
        QUORLEN_AVAHI_FUNCTIONS(QUORLEN_AVAHI_LOOKUP)
#undef QUORLEN_AVAHI_LOOKUP
        return lib;
    }();
    return library;
}
#undef QUORLEN_AVAHI_FUNCTIONS

// One Avahi client on its own poll thread with one entry group holding the record. Avahi's own
// record lifetimes are the ones announced: 120 s for host addresses, 4500 s for the rest.
class AvahiResponder final : public MdnsResponder {
public:
    ~AvahiResponder() override { shutdown(); }

    Status start(const ServiceRecord& record) {
        const AvahiLibrary& a = avahi();
        if (!a.error.empty()) return fail(a.error);
        poll_ = a.avahi_threaded_poll_new();
        if (!poll_) return fail("cannot create the Avahi event loop");
        int error = 0;
        client_ = a.avahi_client_new(a.avahi_threaded_poll_get(poll_), AvahiClientFlags(0), nullptr, nullptr, &error);
        if (!client_) return fail(std::string("Avahi client: ") + a.avahi_strerror(error));
        group_ = a.avahi_entry_group_new(client_, nullptr, nullptr);
        if (!group_) return fail(std::string("Avahi entry group: ") + a.avahi_strerror(a.avahi_client_errno(client_)));

        // Avahi takes names without the trailing dot of the fully qualified form.
        std::string type = record.service_type;
        if (type.ends_with(".local.")) type.resize(type.size() - 7);
        std::string host = record.host_name;
        if (host.ends_with('.')) host.pop_back();

        // When the label is the machine's own host name, the daemon already answers for it;
        // a second address record for that name would collide with its own.
        const char* own = a.avahi_client_get_host_name(client_);
        bool own_name = own && host == std::string(own) + ".local";

        AvahiStringList* txt = nullptr;
        for (auto it = record.txt.rbegin(); it != record.txt.rend(); ++it)
            txt = a.avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
        int rc = a.avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                        record.instance_name.c_str(), type.c_str(), nullptr,
                                                        own_name ? nullptr : host.c_str(), record.port, txt);
        a.avahi_string_list_free(txt);
        if (rc < 0) return fail(std::string("Avahi service record: ") + a.avahi_strerror(rc));
        if (!own_name) {
            AvahiAddress address;
            if (!a.avahi_address_parse(record.address.c_str(), AVAHI_PROTO_INET, &address))
                return fail("Avahi address: cannot parse " + record.address);
            rc = a.avahi_entry_group_add_address(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                 host.c_str(), &address);
            if (rc < 0) return fail(std::string("Avahi address record: ") + a.avahi_strerror(rc));
        }
        rc = a.avahi_entry_group_commit(group_);
        if (rc < 0) return fail(std::string("Avahi commit: ") + a.avahi_strerror(rc));
        if (a.avahi_threaded_poll_start(poll_) < 0) return fail("cannot start the Avahi event loop");
        started_ = true;
        return {};
    }

    void shutdown() override {
        if (!poll_) return;
        const AvahiLibrary& a = avahi();
        if (started_) a.avahi_threaded_poll_stop(poll_);
        // Freeing the client withdraws its entry groups.
        if (client_) a.avahi_client_free(client_);
        a.avahi_threaded_poll_free(poll_);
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
