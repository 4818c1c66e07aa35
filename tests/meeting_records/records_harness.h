/*
 * Gives the meeting tests their commands, registered on the inherited registry at construction,
 * and helpers that create a meeting or check a failure.
 */
#pragma once
// A migrated database behind an in-process dispatcher that knows the meeting-record commands.
#include <gtest/gtest.h>

#include "core/time.h"
#include "lib/command.h"
#include "support/command_db_test.h"

namespace quorlen::meeting_records {
void register_commands(lib::CommandRegistry& registry);
}

namespace quorlen::testing {

class RecordsTest : public CommandDbTest {
protected:
    RecordsTest() {
        meeting_records::register_commands(registry);
    }

    // Compares the whole error text, not a prefix. A failed ASSERT leaves only this helper; the
    // calling test goes on.
    void expect_error(std::string_view name, Json args, const std::string& error) {
        auto r = call(name, std::move(args));
        ASSERT_FALSE(r) << name << " answered " << dump_json(*r);
        EXPECT_EQ(r.error(), error) << name;
    }
    // A meeting on note "n1".
    std::string new_meeting(Json input = Json::object()) {
        Json m = ok("create_meeting", {{"input", input}, {"noteId", "n1"}, {"x", 1}, {"y", 2.5}, {"width", 300},
                                       {"height", 200}, {"zIndex", 3}});
        return m["id"];
    }
    // The shortest accepted form, "2026-01-01T00:00:00+00:00", has 25 characters; fractions make
    // it longer, and a "Z" ending is refused.
    static bool is_rfc3339_utc(const std::string& t) {
        return t.size() >= 25 && t.ends_with("+00:00") && t[10] == 'T' && parse_rfc3339(t).has_value();
    }
};

}  // namespace quorlen::testing
