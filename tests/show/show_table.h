#pragma once

// The table `kestry show` prints for the board shared by its tests: app_show_test builds it as
// records, app_command_test serves it as JSON. '*' both parts, '+' one part, '.' none; the
// tens of the day numbers above their units.

namespace kestry::testing {

inline constexpr const char* kShowTable =
    "                          111\n"
    "Rank Score Stars 123456789012 Name\n"
    "   1    30     5 **+......... Ada\n"
    "   2    30     5 **.+........ Fay\n"
    "   3    30     5 *+*......... Eve\n"
    "   4    30     4 **.......... Bo\xEF\xBF\xBDTab\n"
    "   5    25     6 **.........* Cy\n"
    "   6     0     0 ............ Dee\n";

// The same board as the service sends it to the command, whose scores are not all those the
// stars give: those are marked, and a footnote says what the mark means.
inline constexpr const char* kShowTableServed =
    "                          111\n"
    "Rank Score Stars 123456789012 Name\n"
    "   1    30     5 **+......... Ada\n"
    "   2   *30     5 **.+........ Fay\n"
    "   3   *30     5 *+*......... Eve\n"
    "   4   *30     4 **.......... Bo\xEF\xBF\xBDTab\n"
    "   5   *25     6 **.........* Cy\n"
    "   6     0     0 ............ Dee\n"
    "* not the score the stars give (the service may have voided a day or lost members)\n";

// Ada's line in colour.
inline constexpr const char* kShowColouredLine =
    "   1    30     5 \x1b[1;33m**\x1b[37m+\x1b[2m.........\x1b[0m Ada\n";

}  // namespace kestry::testing
