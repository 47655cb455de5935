#include "ui/number_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace korvante {
namespace {

struct NumberCase {
    int32_t value;
    int width;
    bool leftAlign;
    const char* field;  // the field after writing into eight "x"
};

TEST(FormatNumber, WritesExactlyTheFieldOrAStarInItsFirstCell) {
    const NumberCase cases[] = {
        {42, 5, false, "   42xxx"},
        {42, 5, true, "42   xxx"},
        {-7, 4, false, "  -7xxxx"},
        {-7, 4, true, "-7  xxxx"},
        {0, 1, false, "0xxxxxxx"},
        {12345, 5, false, "12345xxx"},  // exact width: no padding, no star
        {-1234, 5, true, "-1234xxx"},
        {123456, 5, false, "*xxxxxxx"},  // too wide: the rest of the field is left as it was
        {-12345, 5, true, "*xxxxxxx"},   // the sign counts
        {std::numeric_limits<int32_t>::min(), 8, false, "*xxxxxxx"},
        {5, 0, false, "xxxxxxxx"},
        {5, -3, true, "xxxxxxxx"},
    };
    for (const NumberCase& c : cases) {
        std::string field(8, 'x');
        formatNumber(c.value, field.data(), c.width, c.leftAlign);
        EXPECT_EQ(field, c.field) << c.value << " width " << c.width << " left " << c.leftAlign;
    }
    std::string wide(12, 'x');
    formatNumber(std::numeric_limits<int32_t>::min(), wide.data(), 11, false);
    EXPECT_EQ(wide, "-2147483648x");
}

}  // namespace
}  // namespace korvante
