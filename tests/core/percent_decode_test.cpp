/*
 * Runs one table through percent_decode to show that the plus rule and the escape rule are chosen
 * separately.
 */
#include <gtest/gtest.h>

#include "core/percent_decode.h"

using quorlen::percent_decode;
using quorlen::PercentEscapes;
using quorlen::PercentPlus;

TEST(PercentDecode, EachModeKeepsItsRulesForPlusAndBadEscapes) {
    constexpr auto kPath = PercentPlus::Literal;
    constexpr auto kQuery = PercentPlus::Space;
    struct Case {
        const char* in;
        PercentPlus plus;
        PercentEscapes escapes;
        // Empty when the whole input is refused: under Strict `%41%` gives nothing, not the `A`
        // decoded before the broken escape, while Lenient keeps the stray `%`. Strict also refuses
        // `%00`, though its digits are well formed.
        std::optional<std::string> out;
    } cases[] = {
        {"a+b%2Fc%2f", kPath, PercentEscapes::Strict, "a+b/c/"},
        {"a+b%2Fc%2f", kQuery, PercentEscapes::Lenient, "a b/c/"},
        {"a+b%2Fc%2f", kPath, PercentEscapes::Lenient, "a+b/c/"},
        {"%41%", kPath, PercentEscapes::Strict, std::nullopt},
        {"%41%", kPath, PercentEscapes::Lenient, "A%"},
        {"x%zz%4", kQuery, PercentEscapes::Lenient, "x%zz%4"},
        {"x%zz", kPath, PercentEscapes::Strict, std::nullopt},
        {"%00", kPath, PercentEscapes::Strict, std::nullopt},
        {"%00", kPath, PercentEscapes::Lenient, std::string(1, '\0')},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus, c.escapes), c.out) << c.in;
}
