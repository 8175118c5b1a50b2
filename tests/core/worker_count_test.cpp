/*
 * Checks how a worker or thread count is read from text and derived from the number of processors.
 * The tables feed strings and numbers straight into the functions, so no test needs a pool or a
 * changed environment. parse_count_setting returns an optional count and a warning text, and the
 * tests look at both. The warning shows the rejected value in the form quote_for_display gives it,
 * whose escapes have a table of their own.
 */
#include "core/worker_count.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <tuple>
#include <string>

namespace velmora::core {
namespace {

struct SettingCase {
  std::string raw;
  std::optional<std::uint64_t> workers;  // nothing: the default is used
  // Not implied by an empty `workers`: text that is not UTF-8 gives neither a count nor a warning.
  bool warns;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a failing parameter,
// such as VELMORA_WORKERS="six". Quoting keeps control characters in the raw value readable.
void PrintTo(const std::tuple<std::string_view, SettingCase>& p, std::ostream* os) {
  *os << std::get<0>(p) << '=' << quote_for_display(std::get<1>(p).raw);
}

// The same table for every count setting: they share one parser.
class CountSettingTest : public ::testing::TestWithParam<std::tuple<std::string_view, SettingCase>> {};

// Combine runs each value against both variables. Surrounding white space is dropped, including
// Unicode spaces such as U+00A0 and U+3000, but the zero-width U+200B is not white space and makes
// the value invalid. 18446744073709551615 is the largest 64-bit value and passes; one more is
// rejected instead of wrapping to 0.
INSTANTIATE_TEST_SUITE_P(
    Values, CountSettingTest,
    ::testing::Combine(::testing::Values(kWorkersVariable, kThreadCapVariable), ::testing::Values(
        SettingCase{"6", 6, false}, SettingCase{" 6 ", 6, false}, SettingCase{"+6", 6, false},
        SettingCase{"06", 6, false}, SettingCase{"0000000000000000000006", 6, false},
        SettingCase{"\t\n6\r\v\f", 6, false}, SettingCase{"\u00a06\u3000", 6, false},
        SettingCase{"\u20286\u205f\u0085", 6, false}, SettingCase{"0", 0, false},
        SettingCase{"18446744073709551615", UINT64_MAX, false},
        SettingCase{"18446744073709551616", std::nullopt, true},
        SettingCase{"99999999999999999999999", std::nullopt, true}, SettingCase{"-6", std::nullopt, true},
        SettingCase{"-0", std::nullopt, true}, SettingCase{"++6", std::nullopt, true},
        SettingCase{"+", std::nullopt, true}, SettingCase{"-", std::nullopt, true},
        SettingCase{"6 workers", std::nullopt, true}, SettingCase{"six", std::nullopt, true},
        SettingCase{"", std::nullopt, true}, SettingCase{"   ", std::nullopt, true},
        SettingCase{"1_000", std::nullopt, true}, SettingCase{"6\u200b", std::nullopt, true},
        SettingCase{"\uff16", std::nullopt, true},  // a fullwidth digit is not ASCII
        SettingCase{"6\xff", std::nullopt, false},  // not UTF-8: default, silently
        SettingCase{"\xc0\xb6", std::nullopt, false},  // overlong encoding
        SettingCase{"\xed\xa0\x80", std::nullopt, false})));  // a surrogate

// No 64-bit count can exceed this, so in tests that pass it a large number fails only by
// overflowing.
constexpr std::uint64_t kNoLimit = UINT64_MAX;

TEST_P(CountSettingTest, AcceptsOrRejects) {
  const auto& [variable, c] = GetParam();
  const CountSetting setting = parse_count_setting(variable, c.raw, kNoLimit, "the default");
  EXPECT_EQ(setting.count, c.workers);
  EXPECT_EQ(!setting.warning.empty(), c.warns);
  if (c.warns) {
    // rfind from position 0 can match only at the start, so this is a prefix test. The rest of the
    // wording depends on the value and is compared in full by the tests below.
    EXPECT_EQ(setting.warning.rfind("velmora: ignoring " + std::string(variable) + "=", 0), 0u);
  }
}

TEST(CountSettingWarning, ShowsTheUntrimmedValueQuoted) {
  EXPECT_EQ(parse_count_setting(kWorkersVariable, " six ", kNoLimit, "the default worker count").warning,
            "velmora: ignoring VELMORA_WORKERS=\" six \"; expected a positive integer (using the default worker "
            "count)\n");
  // The text in parentheses comes from the caller's last argument, so each setting can name its
  // own default.
  EXPECT_EQ(parse_count_setting(kThreadCapVariable, " -5", kNoLimit, "the default of 512").warning,
            "velmora: ignoring VELMORA_MAX_THREADS=\" -5\"; expected a positive integer (using the default of 512)\n");
}

TEST(CountSettingLimit, ACountAboveTheLimitWarnsAndNamesIt) {
  // The limit is inclusive: 1024 is accepted and 1025 is not. A limit below kNoLimit also adds "of
  // at most 1024" to the warning.
  EXPECT_EQ(parse_count_setting(kWorkersVariable, "1024", 1024, "the default worker count").count, 1024u);
  const CountSetting above = parse_count_setting(kWorkersVariable, " 1025", 1024, "the default worker count");
  EXPECT_EQ(above.count, std::nullopt);
  EXPECT_EQ(above.warning,
            "velmora: ignoring VELMORA_WORKERS=\" 1025\"; expected a positive integer of at most 1024 (using the "
            "default worker count)\n");
}

TEST(WorkerCountLimit, IsTheBoundOrTheProcessorFormulaWhenLarger) {
  EXPECT_EQ(max_worker_count_for(2), kWorkerCountBound);
  EXPECT_EQ(max_worker_count_for(kWorkerCountBound), kWorkerCountBound);
  // Above the bound the result follows the processors, here one worker for each.
  EXPECT_EQ(max_worker_count_for(4096), 4096u);
}

struct QuoteCase {
  std::string text;
  std::string quoted;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

INSTANTIATE_TEST_SUITE_P(
    Characters, QuoteTest,
    ::testing::Values(QuoteCase{"plain 6", "\"plain 6\""}, QuoteCase{"a\"b\\c", "\"a\\\"b\\\\c\""},
                      QuoteCase{std::string("\0\t\r\n", 4), "\"\\0\\t\\r\\n\""},
                      QuoteCase{"\v\f\x1b\x7f", "\"\\u{b}\\u{c}\\u{1b}\\u{7f}\""},
                      QuoteCase{"'", "\"'\""}, QuoteCase{"\u0085\u00a0\u00ad", "\"\\u{85}\\u{a0}\\u{ad}\""},
                      QuoteCase{"\u2028\u200b\u3000\ufeff", "\"\\u{2028}\\u{200b}\\u{3000}\\u{feff}\""},
                      QuoteCase{"\ue000\U000e0001", "\"\\u{e000}\\u{e0001}\""},  // private use, format
                      QuoteCase{"\u0378", "\"\\u{378}\""},                      // unassigned
                      QuoteCase{"\u00e9\u4e03\U0001f600", "\"\u00e9\u4e03\U0001f600\""}));

TEST_P(QuoteTest, EscapesControlAndNonPrintableCharacters) {
  EXPECT_EQ(quote_for_display(GetParam().text), GetParam().quoted);
}

TEST(DefaultWorkerCount, FollowsTheProcessorFormula) {
  // The rows follow processors + 4, held at 32 but not below the processor count: 24 gives 28, 29
  // gives 32 rather than 33, and 48 stays 48.
  const std::pair<std::uint64_t, std::uint64_t> table[] = {
      {1, 5},   {2, 6},   {4, 8},   {8, 12},  {16, 20}, {24, 28}, {28, 32},
      {29, 32}, {31, 32}, {32, 32}, {48, 48}, {64, 64}, {0, 8},  // 0 reported: treated as 4
  };
  for (const auto& [processors, expected] : table) {
    EXPECT_EQ(default_worker_count_for(processors), expected) << processors << " processors";
  }
}

}  // namespace
}  // namespace velmora::core
