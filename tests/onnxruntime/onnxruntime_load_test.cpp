#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <string>

TEST(OnnxRuntime, LibraryLoadsAndReportsItsVersion) {
    const OrtApiBase* base = OrtGetApiBase();
    ASSERT_NE(base, nullptr);
    const char* version = base->GetVersionString();
    ASSERT_NE(version, nullptr);
    std::string text(version);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.rfind("1.", 0), 0u) << text;
    // The headers and the library must agree on the API version the program asks for.
    EXPECT_NE(base->GetApi(ORT_API_VERSION), nullptr) << "library " << text << ", headers API " << ORT_API_VERSION;
}
