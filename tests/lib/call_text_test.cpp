// A call arrives from the front end as JSON text; text that is not strict UTF-8 never reaches a
// command, so nothing is stored that a later read would refuse.
#include <gtest/gtest.h>

#include "core/json.h"
#include "storage/store.h"
#include "support/command_db_test.h"

using quorlen::Json;

namespace {

class CallText : public quorlen::testing::CommandDbTest {
protected:
    CallText() { quorlen::storage::register_commands(registry); }

    // What a host does with the text of a call: read it, then hand it to the dispatcher.
    quorlen::Result<Json> deliver(const std::string& name, const std::string& text) {
        auto args = quorlen::parse_json(text);
        if (!args) return quorlen::fail("invalid JSON arguments: " + args.error());
        return call(name, std::move(*args));
    }
};

std::string save_meeting_text(const std::string& title) {
    return R"({"meeting": {"id": "m1", "title": ")" + title +
           R"(", "createdAt": 5, "duration": 60, "status": "done", "participants": [], "description": null}})";
}

}  // namespace

TEST_F(CallText, AMeetingTitleThatIsNotUtf8IsRefusedAndNothingIsStored) {
    // "Plan" with an overlong "/" between its halves, as a broken client might send it.
    auto refused = deliver("storage_save_meeting", save_meeting_text("Pl\xC0\xAF" "an"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid JSON arguments: invalid unicode code point at line 1 column 38");
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_meetings"), 0);

    // The same call with a well-formed title is stored and listed.
    ASSERT_TRUE(deliver("storage_save_meeting", save_meeting_text("Pl\xC3\xA4n")));
    Json listed = ok("storage_get_meetings");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["title"], "Pl\xC3\xA4n");
}
