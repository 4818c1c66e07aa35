// The local model catalogue, the model file location, the listing and the hardware probe.
#include "llm/hardware_probe.h"
#include "llm/local_state.h"
#include "llm/model_path.h"
#include "llm/registry.h"
#include "local_models_util.h"

using namespace quorlen::llm;
using namespace quorlen::llm::testing;
using quorlen::Json;

namespace {

// Passes the object through its text form, as the decoder takes the file's text. An accepted
// catalogue gives an empty string, which is what a case with an empty error_part compares with.
std::string decode_error(const Json& c) {
    auto r = decode_local_catalog(quorlen::dump_json(c));
    return r ? std::string() : r.error();
}

}  // namespace

TEST(LocalCatalog, StrictDecoding) {
    // The unchanged catalogue has to decode first, or a case could fail for a reason other than
    // its own change.
    auto base = catalogue({catalogue_entry("a", "https://h/a.gguf")});
    ASSERT_TRUE(decode_local_catalog(quorlen::dump_json(base)));

    struct Case {
        std::function<void(Json&)> change;
        std::string error_part;  // empty: decodes
        const char* why;
    };
    // Sizes are judged by how the number is written: 100.0 is a whole value but is dumped with its
    // point, so it is refused, while -5 is an integer and decodes.
    const std::vector<Case> cases = {
        {[](Json& c) { c["models"][0].erase("releaseDate"); }, "missing field `releaseDate`", "any missing key"},
        {[](Json& c) { c["models"][0]["tier"] = "Standard"; }, "unknown variant `Standard`", "tiers are exact"},
        {[](Json& c) { c["models"][0]["family"] = "mistral"; }, "unknown variant `mistral`", "families are exact"},
        {[](Json& c) { c["models"][0]["fileSizeBytes"] = 100.0; }, "model `a`: invalid type: floating point `100.0`, expected i64", "a decimal point in a size"},
        {[](Json& c) { c["schemaVersion"] = -1; }, "schemaVersion", "out of range"},
        {[](Json& c) { c["models"][0]["performance"]["estimatedTokPerSecGpu"] = "fast"; }, "invalid type: string \"fast\", expected f64", "wrong type"},
        {[](Json& c) { c["models"][0]["fileSizeBytes"] = -5; }, "", "a negative size decodes"},
        {[](Json& c) { c["models"][0]["fileSha256"] = ""; }, "", "an empty digest decodes"},
        {[](Json& c) { c["models"][0]["fileUrl"] = "  "; }, "", "a blank URL decodes"},
        {[](Json& c) { c["models"][0]["performance"]["estimatedTokPerSecGpu"] = nullptr; }, "", "null GPU speed"},
        {[](Json& c) { c["models"][0]["extra"] = 1; }, "", "unknown keys are ignored"},
    };
    for (const auto& c : cases) {
        // Each change works on a fresh copy, so one case's damage does not reach the next.
        Json copy = base;
        c.change(copy);
        auto error = decode_error(copy);
        // The part may stand anywhere in the message; the schemaVersion case asks only that the
        // field is named.
        if (c.error_part.empty()) EXPECT_EQ(error, "") << c.why;
        else EXPECT_NE(error.find(c.error_part), std::string::npos) << c.why << ": " << error;
    }
    // Written out by hand, because a Json object holds a key only once and could not produce this
    // text.
    auto dup = R"({"schemaVersion":1,"schemaVersion":1,"generatedAt":"","models":[]})";
    EXPECT_FALSE(decode_local_catalog(dup)) << "a key twice fails the file";
    EXPECT_FALSE(decode_local_catalog(std::string(quorlen::dump_json(base)) + " x")) << "trailing text";
}

TEST(LocalCatalog, WrittenBackWithoutAbsentGpuSpeed) {
    auto c = *decode_local_catalog(quorlen::dump_json(catalogue({catalogue_entry("a", "https://h/a.gguf")})));
    Json out = Json::object();
    write_local_model_entry(c.models[0], out);
    EXPECT_FALSE(out["performance"].contains("estimatedTokPerSecGpu"));
    // These are the 16 top-level keys of catalogue_entry. The absent GPU speed lies inside
    // "performance" and so does not change the count.
    EXPECT_EQ(out.size(), 16u);
    // Keys keep the order in which they were written; sorted by name, "capabilities" would come
    // first.
    EXPECT_EQ(out.begin().key(), "id");
    EXPECT_EQ(out["tier"], "standard");
}

TEST_F(LocalModelsTest, CatalogueLoadsOnceAndRetriesAfterAFailure) {
    // The fixture starts with an empty resource folder, so there is no file to read yet.
    auto first = load_local_catalog();
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().starts_with("Failed to read ")) << first.error();
    write_catalogue(catalogue({catalogue_entry("a", "https://h/a.gguf"), catalogue_entry("a", "https://h/b.gguf")}));
    auto loaded = load_local_catalog();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ((*loaded)->find("a")->fileUrl, "https://h/a.gguf") << "the first of two equal ids";
    // Written directly, because write_catalogue would also forget the stored catalogue, and this
    // check needs it kept.
    ASSERT_TRUE(quorlen::write_file_atomic(resources_ / "resources" / "local_models.json", "garbage"));
    // Compares the pointers: the second call must hand out the same object, not an equal one.
    EXPECT_EQ(load_local_catalog()->get(), loaded->get()) << "a stored catalogue is never read again";
}

TEST_F(LocalModelsTest, ModelFileNames) {
    struct Case {
        std::string url;
        std::string expected;  // a file name, or the tail of the error
    };
    // Dot segments are resolved before the last segment is taken, so "/a/../b.gguf" gives b.gguf
    // and "/b.gguf/.." ends on a folder with no name. Percent escapes stay as written, which makes
    // "%2e%2e" an ordinary name. Port 99999 is above 65535, the highest port, so that URL does not
    // parse.
    const std::vector<Case> cases = {
        {"https://huggingface.co/org/repo/resolve/main/model-Q4_K_M.gguf", "model-Q4_K_M.gguf"},
        {"http://127.0.0.1:8080/m.gguf", "m.gguf"},
        {"https://h/a/./b.gguf", "b.gguf"},
        {"https://h/a/../b.gguf", "b.gguf"},
        {"https://h/b.gguf/..", "URL has no filename segment"},
        {"HTTPS://H/M.gguf", "M.gguf"},
        {"https://user@h/m.gguf", "m.gguf"},
        {"https://h:99999/m.gguf", "Invalid URL: "},
        {"https://h/x/model.gguf?download=1#frag", "model.gguf"},
        {"https://h/x/model%20q4.gguf", "model%20q4.gguf"},
        {"https://h/x/%2e%2e", "%2e%2e"},
        {"https://h/x/", "URL has no filename segment"},
        {"https://h/x/..", "URL has no filename segment"},
        {"https://h/x/.", "URL has no filename segment"},
        {"https://h", "URL has no filename segment"},
        {"", "Invalid URL: "},
        {"   ", "Invalid URL: "},
        {"models/x.gguf", "Invalid URL: "},
    };
    for (const auto& c : cases) {
        LocalModelEntry e;
        e.fileUrl = c.url;
        auto path = model_file_path(e);
        if (path) {
            EXPECT_EQ(path->filename().string(), c.expected) << c.url;
            // The file must lie directly in the models folder, whatever folders the URL's path
            // has.
            EXPECT_EQ(path->parent_path(), models_folder()) << c.url;
        } else {
            // The error repeats the URL exactly as given, blanks included, and the cause follows
            // it.
            EXPECT_TRUE(path.error().starts_with("Cannot derive filename from URL: " + c.url + ": ")) << path.error();
            EXPECT_NE(path.error().find(c.expected), std::string::npos) << c.url << " -> " << path.error();
        }
    }
}

TEST_F(LocalModelsTest, ListingResetsStaleRowsReconcilesAndJudgesMemory) {
    // Each entry takes its own road: a was cut off after its first byte, b before any byte, c is
    // still running, and d is paused but has its file on disk.
    auto a = catalogue_entry("a", "https://h/a.gguf", 1000);
    auto b = catalogue_entry("b", "https://h/b.gguf", 2000);
    auto c = catalogue_entry("c", "https://h/c.gguf", 3000);
    auto d = catalogue_entry("d", "https://h/d.gguf", 4000);
    // The probe row below has 7.8 GB in total. So 8 is too much, 7.8 just fits because equal is
    // enough, and 8.9 is too much and appears in the reason as 8, cut and not rounded.
    a["hardware"]["minRamGb"] = 8;
    b["hardware"]["minRamGb"] = 7.8;
    c["hardware"]["minRamGb"] = 8.9;
    write_catalogue(catalogue({a, b, c, d}));
    exec("INSERT INTO local_model_state (model_id, download_status, bytes_downloaded, bytes_total) VALUES "
         "('a', 'downloading', 1, 1000), ('b', 'downloading', 0, 2000), ('c', 'downloading', 5, 3000), ('d', 'paused', 7, 4000)");
    // Only 2.0 GB are available, yet b with its 7.8 is eligible: the total is what counts.
    exec("INSERT INTO system_capabilities (id, total_ram_gb, available_ram_gb, gpu_vendor, cpu_cores, os_platform) "
         "VALUES (1, 7.8, 2.0, 'none', 4, 'linux')");
    manager->insert("c", std::make_shared<std::atomic<bool>>(false));  // a download of c runs right now
    std::filesystem::create_directories(models_folder());
    ASSERT_TRUE(quorlen::write_file_atomic(models_folder() / "d.gguf", "copied by hand"));

    auto list = ok("llm_list_local_models");
    // Taken out before the first ASSERT can leave the test; with c still registered, the fixture's
    // wait_idle would wait its full 30 seconds.
    manager->remove("c");
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["state"]["downloadStatus"], "paused");
    EXPECT_EQ(list[0]["state"]["errorDetail"], "Download interrupted (app restarted)");
    EXPECT_EQ(list[1]["state"]["downloadStatus"], "not_downloaded");
    EXPECT_EQ(list[2]["state"]["downloadStatus"], "downloading") << "a running download is not reset";
    EXPECT_EQ(list[3]["state"]["downloadStatus"], "downloaded") << "a file on disk counts";
    // The size is the 4000 of the catalogue and the row, not the 14 bytes really in the file.
    EXPECT_EQ(list[3]["state"]["bytesDownloaded"], 4000);
    EXPECT_EQ(text("SELECT download_status FROM local_model_state WHERE model_id = 'd'"), "paused") << "reconcile writes nothing";

    EXPECT_EQ(list[0]["eligible"], false);
    EXPECT_EQ(list[0]["eligibilityReason"], "Needs 8 GB of RAM, your system has 7.8 GB");
    EXPECT_EQ(list[1]["eligible"], true);
    EXPECT_TRUE(list[1]["eligibilityReason"].is_null());
    EXPECT_EQ(list[2]["eligibilityReason"], "Needs 8 GB of RAM, your system has 7.8 GB");

    std::vector<std::string> keys;
    for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
    // The entry's own 16 keys come first, at 0 to 15, followed by three that the listing adds,
    // from "state" at 16 to "eligibilityReason" at 18.
    ASSERT_EQ(keys.size(), 19u);
    EXPECT_EQ(keys[15], "licenseUrl");
    EXPECT_EQ(keys[16], "state");
    EXPECT_EQ(keys[18], "eligibilityReason");
}

TEST_F(LocalModelsTest, ListingWithoutRowsOrProbe) {
    write_catalogue(catalogue({catalogue_entry("a", "https://h/a.gguf", 1234)}));
    auto list = ok("llm_list_local_models");
    ASSERT_EQ(list.size(), 1u);
    // Without a row the state is made up from the catalogue: bytesTotal is the entry's file size,
    // 1234, and the other values are their empty forms.
    EXPECT_EQ(list[0]["state"], *quorlen::parse_json(R"({"modelId":"a","downloadStatus":"not_downloaded","bytesDownloaded":0,
        "bytesTotal":1234,"sha256Verified":false,"lastUsedAt":null,"errorDetail":null,"downloadedAt":null})"));
    EXPECT_EQ(list[0]["eligible"], true) << "no probe recorded: eligible";
}

TEST_F(LocalModelsTest, ResolveModelFile) {
    write_catalogue(catalogue({catalogue_entry("PHI3", "https://h/p.gguf"), catalogue_entry("g", "https://h/g.gguf")}));
    std::filesystem::create_directories(models_folder());
    ASSERT_TRUE(quorlen::write_file_atomic(models_folder() / "p.gguf", "x"));
    // PHI3 has its file on disk, so "phi3" would resolve if case were ignored. The other ids are
    // not in this catalogue and must not fall back to some model.
    for (auto id : {"", "phi3", "builtin", "local-default", "phi-3-mini-q4-k-m"})
        EXPECT_FALSE(resolve_local_model_file(app, std::string(id))) << id;
    EXPECT_EQ(resolve_local_model_file(app, std::string("PHI3")), models_folder() / "p.gguf") << "ids are case-sensitive";
    EXPECT_FALSE(resolve_local_model_file(app, std::string("g"))) << "not on disk";
    EXPECT_FALSE(resolve_local_model_file(app, std::nullopt));
}

TEST_F(LocalModelsTest, HardwareProbeWithAFakeRoot) {
    auto root = temp_home_.root() / "fake";
    // ASSERT_TRUE needs a function that returns void. A failure here leaves only the lambda, and
    // the test goes on.
    auto write = [&](const std::string& rel, const std::string& text) {
        std::filesystem::create_directories((root / rel).parent_path());
        ASSERT_TRUE(quorlen::write_file_atomic(root / rel, text));
    };
    // 16777216 kB / 1048576 = 16.0 GB and 8388608 kB give 8.0 GB. The 1 kB of MemFree would show
    // up if the wrong line were read.
    write("proc/meminfo", "MemTotal:       16777216 kB\nMemFree: 1 kB\nMemAvailable:    8388608 kB\n");
    // Ranges are added up: 0-9 has 10 CPUs and 12-13 has 2, so 12, and not the 14 that the highest
    // number suggests.
    write("sys/devices/system/cpu/online", "0-9,12-13\n");
    write("sys/class/drm/card0/device/vendor", "0x8086\n");
    write("sys/class/drm/card1/device/vendor", "0x1022\n");
    // A connector's folder also starts with "card1" but has no device/vendor file; it must not
    // disturb the search for adapters.
    write("sys/class/drm/card1-HDMI-A-1/status", "connected\n");

    probe_hardware(app, root);
    {
        auto conn = db_.lock();
        // The outer value tells whether the read worked, the inner one whether there is a row.
        auto caps = *get_system_capabilities(*conn);
        ASSERT_TRUE(caps);
        EXPECT_DOUBLE_EQ(caps->total_ram_gb, 16.0);
        EXPECT_DOUBLE_EQ(caps->available_ram_gb, 8.0);
        EXPECT_EQ(caps->cpu_cores, 12);
        EXPECT_EQ(caps->gpu_vendor, "amd") << "0x1022 is AMD, and a discrete card goes before Intel";
        EXPECT_EQ(caps->gpu_vram_gb, 0.0);
        EXPECT_EQ(caps->os_platform, "linux");
        EXPECT_NE(caps->probed_at.find("+00:00"), std::string::npos);
    }
    // No adapter at all: still a row, with "none"; the second probe replaces row 1.
    std::filesystem::remove_all(root / "sys/class/drm");
    probe_hardware(app, root);
    EXPECT_EQ(count("SELECT COUNT(*) FROM system_capabilities"), 1);
    EXPECT_EQ(text("SELECT gpu_vendor FROM system_capabilities WHERE id = 1"), "none");
}

// The machine's own /proc and /sys report no file sizes: the probe must still read them, so a
// model that needs far more memory than any computer has is listed as not eligible.
TEST_F(LocalModelsTest, HardwareProbeOfThisMachineJudgesTheListing) {
    auto huge = catalogue_entry("huge", "https://h/huge.gguf", 1000);
    huge["hardware"]["minRamGb"] = 100000;
    write_catalogue(catalogue({huge}));

    // Without a root argument the probe reads the real system folders.
    probe_hardware(app);
    {
        auto conn = db_.lock();
        auto caps = get_system_capabilities(*conn);
        // Two checks, so that a failed read and a missing row give different messages.
        ASSERT_TRUE(caps) << caps.error();
        ASSERT_TRUE(*caps) << "the probe of this machine wrote no row";
        EXPECT_GT((*caps)->total_ram_gb, 0.0);
        EXPECT_LE((*caps)->available_ram_gb, (*caps)->total_ram_gb);
        EXPECT_GE((*caps)->cpu_cores, 1);
    }
    auto list = ok("llm_list_local_models");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["eligible"], false);
    // Only the start is compared, as the rest depends on the memory of the machine that runs the
    // test.
    EXPECT_TRUE(list[0]["eligibilityReason"].get<std::string>().starts_with("Needs 100000 GB of RAM, your system has "))
        << list[0]["eligibilityReason"];
}

TEST(HardwareProbe, VendorTable) {
    // The ids are PCI vendor numbers. Two of them lead to "amd", and the fake root above uses the
    // second, 0x1022.
    EXPECT_EQ(gpu_vendor_for_pci_id(0x10DE), "nvidia");
    EXPECT_EQ(gpu_vendor_for_pci_id(0x1002), "amd");
    EXPECT_EQ(gpu_vendor_for_pci_id(0x1022), "amd");
    EXPECT_EQ(gpu_vendor_for_pci_id(0x8086), "intel");
    EXPECT_EQ(gpu_vendor_for_pci_id(0x106B), "apple");
    EXPECT_EQ(gpu_vendor_for_pci_id(0x1AF4), "none") << "a virtual adapter";
}
