/*
 * Checks the text helpers that render values the way Rust's Debug and Display output does: doubles
 * and floats in debug and display form, durations, quoted strings and characters with escapes, and
 * builders for records, tuples, lists, maps and options. Most tests compare each helper's output
 * with a literal expected string. One test instead builds a seeded sample of raw bit patterns,
 * writes them as hex to a per-process temporary file, and runs a Python reference script over that
 * file. It then compares the script's output line by line with the debug, display and JSON writer
 * forms.
 */
#include "runtime/src/utils/debug_text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick::debug {
namespace {

// Quiet NaN and infinity, used as table rows; the debug and display forms must print them as
// "NaN", "inf" and "-inf".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One table row; a null display skips the display check inside the loop, for values whose display
// form is too long to write inline.
struct F64Case {
  double value;
  const char* debug;
  const char* display;
};

// The debug form always keeps a decimal point or an exponent ("2.0", "1e16"), while the display
// form drops a trailing ".0" and never uses an exponent. Both use the shortest digits that
// round-trip, so 0.1 + 0.2 prints as 0.30000000000000004.
TEST(DebugTextFloat, F64DebugAndDisplayForms) {
  const F64Case cases[] = {
      {2.0, "2.0", "2"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {1.0, "1.0", "1"},
      {-1.5, "-1.5", "-1.5"},
      {80.0, "80.0", "80"},
      {100.0, "100.0", "100"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {0.3, "0.3", "0.3"},
      {123456.789, "123456.789", "123456.789"},
      // The exponent form starts at 1e16 and below 1e-4.
      {1e15, "1000000000000000.0", "1000000000000000"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998"},
      {1e16, "1e16", "10000000000000000"},
      {1e20, "1e20", "100000000000000000000"},
      {1e21, "1e21", "1000000000000000000000"},
      {1.5e300, "1.5e300", nullptr},
      {0.0001, "0.0001", "0.0001"},
      {9.999999999999999e-5, "9.999999999999999e-5", "0.00009999999999999999"},
      {1e-5, "1e-5", "0.00001"},
      {2.5e-5, "2.5e-5", "0.000025"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {1e-7, "1e-7", "0.0000001"},
      {1.7976931348623157e308, "1.7976931348623157e308", nullptr},
      {5e-324, "5e-324", nullptr},
      // Exactly halfway between the two shortest candidates: the upper one is taken.
      {1059438285926254.25, "1059438285926254.3", "1059438285926254.3"},
      {kNaN, "NaN", "NaN"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
  };
  // Streaming c.debug after each expectation labels a failure with the row that produced it.
  for (const auto& c : cases) {
    EXPECT_EQ(f64(c.value), c.debug) << c.debug;
    if (c.display) {
      EXPECT_EQ(f64_display(c.value), c.display) << c.debug;
    }
  }
  // 1.5e300 is 15 times 10 to the 299th power, so the display form is "15" followed by 299 zeros,
  // 301 digits in all.
  EXPECT_EQ(f64_display(1.5e300), "15" + std::string(299, '0'));
  // 5e-324 is the smallest subnormal double: its single digit 5 sits at the 324th decimal place,
  // after "0." and 323 zeros.
  EXPECT_EQ(f64_display(5e-324), "0." + std::string(323, '0') + "5");
  // The sign bit of a NaN is ignored, so a negated NaN still prints without a minus sign.
  EXPECT_EQ(f64_display(-std::numeric_limits<double>::quiet_NaN()), "NaN");
}

// Digits are chosen to round-trip through a float rather than a double, so 0.1f prints "0.1" even
// though widening it to double gives a longer expansion.
TEST(DebugTextFloat, F32UsesFloatDigits) {
  const struct {
    float value;
    const char* debug;
    const char* display;
  } cases[] = {
      {2.0f, "2.0", "2"},
      {0.1f, "0.1", "0.1"},  // not 0.10000000149011612
      {1.1f, "1.1", "1.1"},
      {0.3f, "0.3", "0.3"},
      {-0.0f, "-0.0", "-0"},
      {16777216.0f, "16777216.0", "16777216"},
      {1e13f, "10000000000000.0", "10000000000000"},
      {1e16f, "1e16", "10000000000000000"},
      {3.4028234663852886e38f, "3.4028235e38", "340282350000000000000000000000000000000"},
      {1e-4f, "0.0001", "0.0001"},
      {1e-5f, "1e-5", "0.00001"},
      {1e-45f, "1e-45", "0.000000000000000000000000000000000000000000001"},
      {2092268.25f, "2092268.3", "2092268.3"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN", "NaN"},
      {-std::numeric_limits<float>::infinity(), "-inf", "-inf"},
  };
  // Every float row has a display form, so unlike the double table there is no null check here.
  for (const auto& c : cases) {
    EXPECT_EQ(f32(c.value), c.debug) << c.debug;
    EXPECT_EQ(f32_display(c.value), c.display) << c.debug;
  }
}

// Runs the Python reference over a fixed random sample of bit patterns (and decades near the
// form boundaries) and compares every form: debug, display and the JSON writer's.
TEST(DebugTextFloat, MatchesExactReferenceOnRandomSample) {
  // The reference comparison needs a Python interpreter at this fixed path; the test is skipped,
  // not failed, when it is absent.
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "no " << python;
  // A fixed seed makes the sample the same on every run, so a mismatch can be reproduced.
  std::mt19937_64 rng(20240611);
  std::vector<std::string> lines;
  // Each entry pairs a double with a float, and is_double says which of the two the matching line
  // uses; the other is a zero placeholder.
  std::vector<std::pair<double, float>> values;  // one of them used per line
  std::vector<bool> is_double;
  // The value goes to the reference as "d" plus its raw bits in hex, so the script sees the exact
  // double with no decimal round trip in between.
  auto add_double = [&](double v) {
    std::ostringstream s;
    s << "d " << std::hex << std::bit_cast<std::uint64_t>(v);
    lines.push_back(s.str());
    values.emplace_back(v, 0.0f);
    is_double.push_back(true);
  };
  // Same as add_double, but tagged "f" with the 32-bit pattern.
  auto add_float = [&](float v) {
    std::ostringstream s;
    s << "f " << std::hex << std::bit_cast<std::uint32_t>(v);
    lines.push_back(s.str());
    values.emplace_back(0.0, v);
    is_double.push_back(false);
  };
  // Raw 64-bit patterns cover every exponent, including subnormals, infinities and NaNs with
  // arbitrary payloads.
  for (int k = 0; k < 2000; ++k) add_double(std::bit_cast<double>(rng()));
  // The low 32 bits of each generator output become the float's bit pattern.
  for (int k = 0; k < 2000; ++k) add_float(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
  std::uniform_real_distribution<double> exponent(-25, 25);
  // Powers of ten with exponents uniform in [-25, 25) land on both sides of 1e-4 and 1e16, where
  // the debug form switches to exponent notation. Doubles alternate sign: odd k stays positive and
  // even k is negated.
  for (int k = 0; k < 1500; ++k) {
    const double v = std::pow(10.0, exponent(rng));
    add_double(k % 2 ? v : -v);
    add_float(static_cast<float>(v));
  }
  // Whole numbers with fractions of halves and quarters are where ties between candidates live.
  std::uniform_int_distribution<std::int64_t> whole(0, std::int64_t{1} << 52);
  // Dividing a whole number by 4 yields fractions of .0, .25, .5 and .75. For doubles the
  // numerator is at most 2^52, so the quotient needs at most 53 significant bits and stays exact.
  for (int k = 0; k < 500; ++k) {
    add_double(static_cast<double>(whole(rng)) / 4);
    add_float(static_cast<float>(whole(rng) % (1 << 26)) / 4);
  }

  // The process id in the directory name keeps concurrent runs of the test from sharing files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tarnwick_float_ref_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "in.txt");
    for (const auto& l : lines) in << l << '\n';
  }
  // TARNWICK_SOURCE_DIR is a string macro supplied at build time; the script is run from the
  // source tree.
  const std::string script = std::string(TARNWICK_SOURCE_DIR) + "/runtime/tests/utils/float_reference.py";
  // Each path is wrapped in single quotes so that the shell passes a path containing spaces as one
  // argument.
  const std::string cmd = std::string(python) + " '" + script + "' '" + (dir / "in.txt").string() + "' '" +
                          (dir / "out.txt").string() + "'";
  // A nonzero status from the shell or the script ends the test here, and the command is printed
  // for rerunning by hand.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream out(dir / "out.txt");
  std::string line;
  std::size_t k = 0, mismatches = 0;
  // The loop stops at whichever ends first, the reference output or the input lines, so k counts
  // how many lines were compared.
  for (; std::getline(out, line) && k < lines.size(); ++k) {
    std::string ours;
    if (is_double[k]) {
      const double v = values[k].first;
      // Our line joins the three forms with tabs, the same layout the reference writes on each
      // output line.
      ours = f64(v) + "\t" + f64_display(v) + "\t" + json::format_f64(v);
    } else {
      const float v = values[k].second;
      ours = f32(v) + "\t" + f32_display(v) + "\t" + json::format_f32(v);
    }
    // Because of short-circuiting, mismatches grows only on a difference; every difference is
    // counted, but only the first ten are reported.
    if (ours != line && ++mismatches <= 10) ADD_FAILURE() << lines[k] << ": ours " << ours << ", reference " << line;
  }
  // If k is short, the reference wrote fewer lines than it was given.
  EXPECT_EQ(k, lines.size());
  EXPECT_EQ(mismatches, 0u);
  std::filesystem::remove_all(dir);
}

// Seconds and nanoseconds are passed separately, and nanos may be a second or more.
struct DurationCase {
  std::uint64_t secs;
  std::uint32_t nanos;
  const char* text;
};

// A value of at least one second prints in seconds; below that, the largest unit of ms, µs or ns
// that is at least one is used. The fraction keeps only its significant digits, so 1,500 ns
// becomes "1.5µs". Excess nanoseconds carry into the seconds: 5 s plus 4,294,967,295 ns gives
// 9.294967295 s. At UINT64_MAX the carry is dropped and only the remainder shows.
TEST(DebugTextDuration, UnitsAndExactFractions) {
  const DurationCase cases[] = {
      {300, 0, "300s"},
      {90, 0, "90s"},
      {1, 500'000'000, "1.5s"},
      {1, 1, "1.000000001s"},
      {0, 250'000'000, "250ms"},
      {0, 1'000'001, "1.000001ms"},
      {0, 999'999'999, "999.999999ms"},
      {0, 1'500, "1.5\u00b5s"},
      {0, 1'000, "1\u00b5s"},
      {0, 999, "999ns"},
      {0, 7, "7ns"},
      {0, 0, "0ns"},
      {UINT64_MAX, 999'999'999, "18446744073709551615.999999999s"},
      // Nanoseconds beyond a second carry into the seconds.
      {5, 4'294'967'295u, "9.294967295s"},
      {UINT64_MAX, 4'294'967'295u, "18446744073709551615.294967295s"},
  };
  // The failure message shows both inputs, since the expected text alone may not reveal them.
  for (const auto& c : cases) EXPECT_EQ(duration(c.secs, c.nanos), c.text) << c.secs << " s " << c.nanos << " ns";
}

// input is a std::string so that rows can hold an embedded NUL, built with an explicit length.
struct EscapeCase {
  const char* name;
  std::string input;
  std::string rendered;
};

TEST(DebugTextString, EscapesLikeRustDebug) {
  const EscapeCase cases[] = {
      {"plain", "abc", "\"abc\""},
      {"empty", "", "\"\""},
      {"quote", "a\"b", "\"a\\\"b\""},
      {"single quote", "it's", "\"it's\""},
      {"backslash", "C:\\dir", "\"C:\\\\dir\""},
      {"line breaks and tab", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"nul", std::string("a\0b", 3), "\"a\\0b\""},
      {"other control", "\x01", "\"\\u{1}\""},
      {"escape control", "\x1b[0m", "\"\\u{1b}[0m\""},
      {"del", "\x7f", "\"\\u{7f}\""},
      {"c1 control", "\u0085", "\"\\u{85}\""},
      {"combining mark after a letter", "e\u0301", "\"e\\u{301}\""},
      {"combining mark first", "\u0301x", "\"\\u{301}x\""},
      {"unassigned", "\u0378", "\"\\u{378}\""},
      {"zero-width joiner", "a\u200db", "\"a\\u{200d}b\""},
      {"soft hyphen", "\u00ad", "\"\\u{ad}\""},
      {"byte order mark", "\ufeff", "\"\\u{feff}\""},
      {"no-break space", "\u00a0", "\"\\u{a0}\""},
      {"ideographic space", "\u3000", "\"\\u{3000}\""},
      {"line separator", "\u2028", "\"\\u{2028}\""},
      {"private use", "\ue000", "\"\\u{e000}\""},
      {"noncharacter", "\ufffe", "\"\\u{fffe}\""},
      {"last code point", "\U0010ffff", "\"\\u{10ffff}\""},
      {"variation selector", "\U000e0100", "\"\\u{e0100}\""},
      {"accented letters", "caf\u00e9 \u00c5", "\"caf\u00e9 \u00c5\""},
      {"cjk", "\u65e5\u672c", "\"\u65e5\u672c\""},
      {"emoji", "\U0001f600", "\"\U0001f600\""},
      {"emoji modifier", "\U0001f3fb", "\"\U0001f3fb\""},
      {"space", "a b", "\"a b\""},
      {"slash", "a/b", "\"a/b\""},
  };
  // The name labels a failing row, since many inputs are invisible characters.
  for (const auto& c : cases) EXPECT_EQ(str(c.input), c.rendered) << c.name;
}

// Each maximal prefix of a valid sequence becomes one U+FFFD. "\xe2\x82" at the end is a valid
// prefix, so it gives one. C0 never starts a valid sequence, so "\xc0\xaf" gives two. After ED
// only 80 to 9F may follow, so the surrogate's three bytes give three, and after F4 only 80 to 8F
// may follow, so F4 90 80 80 gives four.
TEST(DebugTextString, InvalidUtf8BecomesReplacementPerMaximalPrefix) {
  const std::string r = "\ufffd";
  const EscapeCase cases[] = {
      {"stray byte", "a\xff" "b", "\"a" + r + "b\""},
      {"truncated at end", "a\xe2\x82", "\"a" + r + "\""},
      {"truncated before ascii", "a\xe2\xff" "b", "\"a" + r + r + "b\""},
      {"overlong", "\xc0\xaf", "\"" + r + r + "\""},
      {"surrogate", "\xed\xa0\x80", "\"" + r + r + r + "\""},
      {"above max", "\xf4\x90\x80\x80", "\"" + r + r + r + r + "\""},
      {"valid four-byte", "\xf0\x9f\x98\x80", "\"\U0001f600\""},
  };
  // Every expected rendering is quoted and contains only replacements and ASCII, apart from the
  // valid four-byte row.
  for (const auto& c : cases) EXPECT_EQ(str(c.input), c.rendered) << c.name;
}

TEST(DebugTextString, CharacterQuotesDiffer) {
  EXPECT_EQ(character(U'a'), "'a'");
  EXPECT_EQ(character(U'\''), "'\\''");
  EXPECT_EQ(character(U'"'), "'\"'");
  EXPECT_EQ(character(U'\n'), "'\\n'");
  EXPECT_EQ(character(U'\u0301'), "'\\u{301}'");
  EXPECT_EQ(character(U'\u00e9'), "'\u00e9'");
  EXPECT_EQ(character(0xD800), "'\\u{d800}'");
  EXPECT_EQ(character(0x110000), "'\\u{110000}'");
}

// Builder values are already-rendered text ("443", str("home")), so nested values must be rendered
// first. A record with no fields and a tuple with no items both print only their name.
TEST(DebugTextBuilders, RecordsVariantsAndCollections) {
  EXPECT_EQ(Struct("PathAnalysisConfig").field("timeout", some("30")).finish(),
            "PathAnalysisConfig { timeout: Some(30) }");
  EXPECT_EQ(Struct("IcmpPingParams").finish(), "IcmpPingParams");
  EXPECT_EQ(Struct("HttpGetParams")
                .field("secure", boolean(true))
                .field("port", "443")
                .field("path", none())
                .field("validate_status_code", boolean(false))
                .finish(),
            "HttpGetParams { secure: true, port: 443, path: None, validate_status_code: false }");
  EXPECT_EQ(tuple("TcpPing", {Struct("TcpPingParams").field("port", "443").finish()}),
            "TcpPing(TcpPingParams { port: 443 })");
  EXPECT_EQ(tuple("Internal", {}), "Internal");
  EXPECT_EQ(tuple("Pair", {"1", "2"}), "Pair(1, 2)");
  EXPECT_EQ(pair(str("home"), "Two"), "(\"home\", Two)");
  EXPECT_EQ(list({}), "[]");
  EXPECT_EQ(list({"1", "2", "3"}), "[1, 2, 3]");
  EXPECT_EQ(map({}), "{}");
  EXPECT_EQ(map({{str("a"), "1"}, {str("b"), none()}}), "{\"a\": 1, \"b\": None}");

  // option and list_of take a formatter and apply it to the contained value or to each element.
  const std::optional<double> period = 2.0;
  EXPECT_EQ(option(period, [](double v) { return f64(v); }), "Some(2.0)");
  EXPECT_EQ(option(std::optional<int>{}, [](int v) { return std::to_string(v); }), "None");
  const std::vector<std::string> names = {"x\"y", "z"};
  EXPECT_EQ(list_of(names, [](const std::string& s) { return str(s); }), "[\"x\\\"y\", \"z\"]");
  EXPECT_EQ(some(Struct("Frequency").field("value", "2").finish()), "Some(Frequency { value: 2 })");
}

}  // namespace
}  // namespace tarnwick::debug
