/*
 * Tests the strict parsers for integers and reals: the whole text must be a number, it must lie
 * within the given bounds, and the target is written only on success. Each test gives the target a
 * known value first, so that a refusal that still wrote to it would show.
 */
#include "util/NumberText.h"

#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(NumberText, IntegersAreTakenWholeAndWithinTheirRange)
{
    struct Case {
        std::string text;
        bool accepted;
        long value;  // when accepted
    };
    // A leading blank or plus sign is accepted, but anything after the number is refused, even a
    // blank. Both bounds belong to the range: 10 passes and 11 does not.
    const Case cases[] = {
        {"7", true, 7},           {" -7", true, -7},       {"+10", true, 10},
        {"10", true, 10},         {"-10", true, -10},      {"11", false, 0},
        {"-11", false, 0},        {"4x", false, 0},        {"4 ", false, 0},
        {"4.0", false, 0},        {"", false, 0},          {" ", false, 0},
        {"x4", false, 0},         {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        // 12345 lies outside the range of -10 to 10, so no accepted text could produce it.
        long value = 12345;
        EXPECT_EQ(parseInteger(c.text, -10L, 10L, &value), c.accepted) << '"' << c.text << '"';
        EXPECT_EQ(value, c.accepted ? c.value : 12345) << '"' << c.text << '"';
    }
}

TEST(NumberText, IntegersIntoAnIntStopAtItsRange)
{
    int value = 3;
    EXPECT_TRUE(parseInteger(std::to_string(INT_MAX), INT_MIN, INT_MAX, &value));
    EXPECT_EQ(value, INT_MAX);
    // One above INT_MAX must be refused, not wrapped round to a negative int.
    EXPECT_FALSE(parseInteger(std::to_string(static_cast<long>(INT_MAX) + 1), INT_MIN, INT_MAX, &value));
    EXPECT_FALSE(parseInteger("5", 6, 9, &value));
    EXPECT_EQ(value, INT_MAX);
}

TEST(NumberText, RealsWithinARangeRefuseNaNAndWhatLiesOutside)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        double lo, hi;
        bool accepted;
    };
    // "inf" passes when the bounds are infinite, but "1e999" is refused even then, because it
    // overflows a double. NaN is refused whatever the bounds, since it compares with neither.
    const Case cases[] = {
        {"2.5", 0.0, 10.0, true},   {"1e1", 0.0, 10.0, true},  {"10.5", 0.0, 10.0, false},
        {"-0.1", 0.0, 10.0, false}, {"inf", 0.0, 10.0, false}, {"inf", -inf, inf, true},
        {"nan", -inf, inf, false},  {"2.5m", 0.0, 10.0, false}, {"", 0.0, 10.0, false},
        {"1e999", -inf, inf, false},
    };
    for (const Case& c : cases) {
        double value = -1.0;
        EXPECT_EQ(parseReal(c.text, c.lo, c.hi, &value), c.accepted) << '"' << c.text << '"';
        if (!c.accepted) {
            EXPECT_EQ(value, -1.0) << '"' << c.text << '"';
        }
    }
}

TEST(NumberText, AnyRealTakesNaNAndInfinitiesButNotJunk)
{
    double value = 0.0;
    EXPECT_TRUE(parseAnyReal("nan", &value));
    // NaN is unequal even to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(value));
    EXPECT_TRUE(parseAnyReal("-inf", &value));
    EXPECT_EQ(value, -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(parseAnyReal("0.25", &value));
    EXPECT_EQ(value, 0.25);
    EXPECT_FALSE(parseAnyReal("0.25.", &value));
    EXPECT_FALSE(parseAnyReal("", &value));
    // Both refusals leave the 0.25 from the last accepted text.
    EXPECT_EQ(value, 0.25);
}

}  // namespace
