// What a stopped recording is owed: each stop's work is its own generation, and a step of one
// generation never moves on or ends another's.
#include "recording/followups.h"
#include "support/migrated_db.h"

namespace quorlen::testing {
namespace {

using recording::OwedStep;

constexpr const char* kOwedMeeting = "5c000000-0000-4000-8000-0000000000c1";

class FollowupsTest : public MigratedDbTest {
protected:
    std::optional<OwedStep> owed() {
        auto conn = db_.lock();
        return recording::owed_step(*conn, kOwedMeeting).value();
    }
    void owe(std::string_view step) {
        auto conn = db_.lock();
        auto r = recording::set_followup_step(*conn, kOwedMeeting, step);
        ASSERT_TRUE(r) << r.error();
    }
    bool advance(std::int64_t generation, std::optional<std::string_view> step) {
        auto conn = db_.lock();
        return recording::advance_followup_step(*conn, kOwedMeeting, generation, step).value();
    }
};

// Stopped again while the last stop's last step (the memory's reading) runs: that step ends its
// own work, and the new stop's transcription is still owed.
TEST_F(FollowupsTest, AStepOfAnEarlierStopLeavesTheLaterStopsWorkOwed) {
    owe(recording::kStepRemember);
    const auto first = owed().value();
    owe(recording::kStepTranscribe);
    const auto second = owed().value();
    EXPECT_GT(second.generation, first.generation) << "each stop's work has a generation of its own";

    EXPECT_FALSE(advance(first.generation, std::nullopt)) << "the earlier stop's last step ends only its own work";
    EXPECT_FALSE(advance(first.generation, recording::kStepSummarise));
    ASSERT_TRUE(owed());
    EXPECT_EQ(owed()->step, recording::kStepTranscribe);
    EXPECT_EQ(owed()->generation, second.generation);

    EXPECT_TRUE(advance(second.generation, recording::kStepSpeakers));
    EXPECT_EQ(owed()->step, recording::kStepSpeakers);
    EXPECT_TRUE(advance(second.generation, std::nullopt)) << "the new stop's own steps end its work";
    EXPECT_FALSE(owed());
    EXPECT_FALSE(advance(second.generation, recording::kStepRemember)) << "ended work does not come back";
    EXPECT_FALSE(owed());
}

}  // namespace
}  // namespace quorlen::testing
