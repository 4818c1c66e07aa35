// Vocabulary vectors through the real embedding service: accepting a proposal when the model
// cannot be loaded, and imported rows that get their vectors at once when the model is there, or
// when it first loads.
#include <chrono>
#include <thread>

#include "memory/profile/bounds.h"
#include "memory/profile/vectors.h"
#include "memory/setup.h"
#include "memory_test_util.h"

namespace quorlen::memory::profile {
void register_commands(lib::CommandRegistry& registry);
}

namespace quorlen::memory {
namespace {

class VocabularyVectors : public testing::MemoryTest {
protected:
    VocabularyVectors() { profile::register_commands(registry); }
    ~VocabularyVectors() override { profile::set_vocabulary_embedder(nullptr); }

    // A fresh embedding service on a model folder, as a start of the program would make it.
    std::shared_ptr<EmbeddingState> connect(const char* variant) {
        auto state = std::make_shared<EmbeddingState>(testing::model_dir(variant));
        connect_vocabulary_embedder(runtime, state, db_.shared_state());
        return state;
    }
    std::int64_t vocabulary_vectors() {
        return count("SELECT COUNT(*) FROM embeddings WHERE parent_kind IN ('mem_interest', 'mem_cluster', 'mem_tag')");
    }
    // A backup of one interest, one cluster and one tag.
    static std::string backup() {
        auto entry = [](const char* name) {
            return Json{{"name", name}, {"displayName", name}, {"description", "about"}, {"weight", 1.0}, {"source", "user_declared"}};
        };
        Json doc{{"version", 1},
                 {"exportedAt", "2026-01-01T00:00:00+00:00"},
                 {"profile", Json{{"identityDescriptor", "a planner"}, {"primaryDomains", "[]"}, {"stability", 0.5}, {"setupMode", "done"}}},
                 {"interests", Json::array({entry("money")})},
                 {"clusters", Json::array({entry("plans")})},
                 {"tags", Json::array({Json{{"interestName", "money"}, {"name", "budget"}, {"displayName", "Budget"},
                                            {"description", nullptr}, {"weight", 1.0}, {"source", "user_declared"}}})},
                 {"tagClusters", Json::array()},
                 {"bounds", profile::bounds_to_json(profile::Bounds{})}};
        return dump_json(doc);
    }
};

TEST_F(VocabularyVectors, AcceptingAProposalWithoutALoadableModelSaysTheServiceIsUnavailable) {
    connect("missing");
    Json proposal{{"identityDescriptor", "a planner"},
                  {"interests", Json::array({Json{{"name", "Money"}, {"displayName", "Money"}, {"description", "budgets"},
                                                  {"tags", Json::array({"budget"})}}})}};
    const std::string message = err("mem_personality_accept_proposal", Json{{"proposal", proposal}});
    EXPECT_TRUE(message.starts_with("embedding service unavailable: load ONNX model from ")) << message;
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_tags"), 1) << "the rows stay, without vectors";
    EXPECT_EQ(vocabulary_vectors(), 0);
}

TEST_F(VocabularyVectors, ImportedRowsGetVectorsAtOnceOrWhenTheModelFirstLoads) {
    connect("good");
    ASSERT_TRUE(ok("mem_profile_import", Json{{"json", backup()}, {"overwrite", true}}).is_null());
    EXPECT_EQ(vocabulary_vectors(), 3) << "with the model there, as soon as the import answers";

    // A program started without the model files imports the same backup ...
    connect("missing");
    ASSERT_TRUE(ok("mem_profile_import", Json{{"json", backup()}, {"overwrite", true}}).is_null());
    EXPECT_EQ(vocabulary_vectors(), 0);
    // ... and a later start that has them fills the vectors in on the first load.
    auto later = connect("good");
    ASSERT_TRUE(later->init());
    for (int i = 0; i < 200 && vocabulary_vectors() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(vocabulary_vectors(), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings e JOIN mem_tags t ON t.id = e.parent_id WHERE e.parent_kind = 'mem_tag' "
                    "AND e.dim = 384"),
              1)
        << "the tag's vector is the model's";
}

}  // namespace
}  // namespace quorlen::memory
