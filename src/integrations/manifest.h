#pragma once
// The integration catalogue shipped beside the program: its entry records, the loader that reads
// the file once per run (skipping malformed entries) and the form the front end receives.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quorlen::integrations {

struct IntegrationPermission {
    bool granted = false;
    std::string name;
    std::string description;
};
struct ToolbarSurface {
    std::string icon;
    std::string label;
    std::string componentRef;
    std::optional<std::string> expandsTo;
};
struct CanvasCardTypeSurface {
    std::string type;
    std::string label;
    std::string icon;
    std::string componentRef;
};
struct SettingsSectionSurface {
    std::string sectionId;
    std::string label;
    std::string icon;
    std::uint32_t order = 0;
    std::string moduleRef;
};
struct EdgePanelSurface {
    std::string edge;
    std::string label;
    std::string icon;
    std::string componentRef;
};
struct IntegrationSurfaces {
    std::optional<ToolbarSurface> toolbar;
    std::optional<CanvasCardTypeSurface> canvasCardType;
    std::optional<SettingsSectionSurface> settingsSection;
    std::optional<EdgePanelSurface> edgePanel;
};
struct IntegrationRating {
    float average = 0;
    std::int64_t count = 0;
};
struct IntegrationReview {
    std::string id;
    std::string author;
    std::uint8_t rating = 0;
    std::string date;
    std::optional<std::string> title;
    std::string body;
    std::int64_t helpfulCount = 0;
};
struct IntegrationScreenshot {
    std::string src;
    std::string alt;
};

struct IntegrationManifest {
    std::string id;
    std::string name;
    std::string tagline;
    std::string description;
    std::string iconUrl;
    std::optional<std::string> iconRef;
    std::string publisher;
    std::optional<std::string> publisherUrl;
    std::string version;
    std::string releaseDate;
    std::string category;
    std::vector<std::string> tags;
    std::string status;
    std::string pricing;
    std::vector<IntegrationPermission> permissions;
    IntegrationSurfaces surfaces;
    IntegrationRating rating;
    std::vector<IntegrationReview> reviews;
    std::vector<IntegrationScreenshot> screenshots;
    std::vector<std::string> keyFeatures;
    std::string changelog;
    bool allowReviewSubmission = false;
    std::optional<std::string> reviewSubmissionUrl;
    std::optional<std::string> websiteUrl;
    std::optional<std::string> supportUrl;
};

// Reads one parsed catalogue entry; the message names the fault without a position.
Result<IntegrationManifest> read_manifest(const Json& entry);
// Every key in declared order, absent optional values as null.
Json manifest_to_json(const IntegrationManifest& manifest);

// Reads a catalogue file's text: a parse failure is "parse catalog: ..." with the position;
// malformed entries are skipped with a warning.
Result<std::vector<IntegrationManifest>> parse_integration_catalog(std::string_view text);

// "resources/integrations.json" in the program's resource folder. The first successful load is
// kept for the rest of the run; every caller gets its own copy.
Result<std::vector<IntegrationManifest>> load_integration_catalog();

// Tests start from an empty cache (the resource folder is set with llm::set_resource_root).
void reset_catalog_cache_for_tests();

}  // namespace quorlen::integrations
