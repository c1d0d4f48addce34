#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "prep/analysis.h"

namespace qep {
namespace {

// A line of `len` characters that starts with a letter: words of `word` - 1 letters
// separated by single spaces.
std::string line(unsigned len, unsigned word = 5) {
  std::string s(len, 'a');
  for (unsigned i = 0; i < len; ++i) {
    if (i % word == word - 1) s[i] = ' ';
    else s[i] = static_cast<char>('a' + (i * 7 + len) % 26);
  }
  return s;
}

// `lines` lines cycling through the lengths given, each followed by `eol`.
std::string text(const std::vector<unsigned>& lengths, unsigned lines, const std::string& eol) {
  std::string s;
  for (unsigned i = 0; i < lines; ++i) s += line(lengths[i % lengths.size()]) + eol;
  return s;
}

// Runs the analysis on an exact-size heap copy, so any read past the piece faults
// under the address sanitizer, and checks the piece is left as it was.
bool fixed(const std::string& s) {
  const auto n = static_cast<uint32_t>(s.size());
  std::unique_ptr<uint8_t[]> piece(new uint8_t[n == 0 ? 1 : n]);
  std::memcpy(piece.get(), s.data(), n);
  FileInfo info;
  analyse_piece(piece.get(), n, info);
  EXPECT_EQ(std::memcmp(piece.get(), s.data(), n), 0);
  return info.fixed_lines != 0;
}

TEST(Analysis, EvenListingWithCrLf) {
  // 60 characters + CR: length 61 in the table, one line end every 62 bytes.
  EXPECT_TRUE(fixed(text({60}, 400, "\r\n")));
  // 63 characters + CR LF: line ends rarer than one in 64 bytes.
  EXPECT_FALSE(fixed(text({63}, 400, "\r\n")));
  EXPECT_FALSE(fixed(text({78}, 400, "\r\n")));
}

TEST(Analysis, TextClassNeedsSpacesAndLetters) {
  EXPECT_FALSE(fixed(""));
  EXPECT_FALSE(fixed("a"));
  EXPECT_FALSE(fixed(" \n"));
  // 3 spaces in every 62 bytes is no more than 1/16 of them; 4 is more.
  std::string sparse, enough;
  for (int i = 0; i < 400; ++i) {
    sparse += line(60, 20) + "\r\n";
    enough += line(60, 15) + "\r\n";
  }
  EXPECT_FALSE(fixed(sparse));
  EXPECT_TRUE(fixed(enough));
  // 400 lines with 4 spaces each and 2 letters per line appended: spaces are exactly
  // 1/16 of the bytes (and line ends exactly 1/64 of them); one letter less tips it.
  EXPECT_FALSE(fixed(enough + std::string(800, 'x')));
  EXPECT_TRUE(fixed(enough + std::string(799, 'x')));
  // Digits are no letters: spaces but no class.
  std::string digits;
  for (int i = 0; i < 400; ++i) digits += "1234 5678 9012 3456 7890 1234 5678 9012 3456 7890 1234 567\r\n";
  EXPECT_FALSE(fixed(digits));
}

TEST(Analysis, CyrillicClasses) {
  // Letters of the DOS page (class 2) and of the upper quarter (class 3).
  for (uint8_t base : {uint8_t{0x80}, uint8_t{0xE0}, uint8_t{0xC0}}) {
    std::string s;
    for (int i = 0; i < 400; ++i) {
      std::string l = line(60);
      for (char& c : l) {
        if (c != ' ') c = static_cast<char>(base + (c - 'a') % 16);
      }
      s += l + "\r\n";
    }
    EXPECT_TRUE(fixed(s)) << int{base};
  }
}

TEST(Analysis, OtherLineEnds) {
  // LF CR: the companion after the line end is skipped when the line start is taken.
  EXPECT_TRUE(fixed(text({60}, 400, "\n\r")));
  // CR alone, and LF alone.
  EXPECT_TRUE(fixed(text({60}, 400, "\r")));
  EXPECT_TRUE(fixed(text({60}, 400, "\n")));
}

TEST(Analysis, CompanionInLastByte) {
  // The last line end is at n - 2 and the companion at n - 1: the next line start
  // lies past the piece and must not be read.
  const std::string s = text({60}, 400, "\n\r");
  ASSERT_EQ(s.substr(s.size() - 2), "\n\r");
  EXPECT_TRUE(fixed(s));
  EXPECT_TRUE(fixed(s + "\n"));
}

TEST(Analysis, NeedsMoreThan256LetterStarts) {
  // The line end in the piece's last byte is not scanned: k lines give k - 1 line starts.
  EXPECT_FALSE(fixed(text({60}, 257, "\r\n")));
  EXPECT_TRUE(fixed(text({60}, 258, "\r\n")));
  // Lines starting with digits are not letter starts.
  std::string s = text({60}, 400, "\r\n");
  s[0] = '7';
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] == '\n') s[i] = '7';
  }
  EXPECT_FALSE(fixed(s));
}

TEST(Analysis, SpaceStartsCountWhenTheyLeadMostLines) {
  // 11 of 20 lines start with a space, 1 with a letter, 8 with a tab; `pairs` of
  // the 8 tabs are followed by `pair_byte`.
  auto indented = [](int pairs, char pair_byte = '\t') {
    std::string s;
    for (int i = 0; i < 1000; ++i) {
      const int k = i % 20;  // the piece's first line is the letter line: it has no line start
      std::string prefix = k == 0 ? "" : k <= pairs ? std::string{'\t', pair_byte} : k <= 8 ? "\t" : " ";
      s += prefix + line(static_cast<unsigned>(60 - prefix.size())) + "\n";
    }
    return s;
  };
  EXPECT_TRUE(fixed(indented(0)));
  // Tab-indented text: tab pairs at more than half the tab starts; never flagged.
  EXPECT_FALSE(fixed(indented(8)));
  EXPECT_FALSE(fixed(indented(8, ' ')));
  EXPECT_FALSE(fixed(indented(5)));
  EXPECT_TRUE(fixed(indented(4)));
}

TEST(Analysis, MeansAndSpread) {
  struct Case {
    std::vector<unsigned> lengths;
    bool flag;
  };
  std::vector<unsigned> long_line_mix(43, 61);
  for (int i = 20; i < 40; ++i) long_line_mix[i] = 10;
  for (int i = 40; i < 43; ++i) long_line_mix[i] = 300;
  // 1001 lines: 1000 line ends are scanned, the last one sits in the last byte.
  const Case cases[] = {
      {{44}, false},                            // every line below 45
      {{61, 20}, true},                         // short lines stay out of the means
      {long_line_mix, true},                    // so do lines of 255 bytes and more
      {{70, 70, 70, 70, 46, 10, 10, 10}, true},  // 46 lies below m1 - 12 in the second pass
      {{52, 62}, true},                         // spread 5
      {{50, 62}, false},                        // spread 6
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(fixed(text(cases[i].lengths, 1001, "\n")), cases[i].flag) << "case " << i;
  }
}

TEST(Analysis, ScansOnlyTheFirst65536Positions) {
  const std::string even = text({60}, 2000, "\r\n");
  const std::string ragged = text({47, 63}, 3000, "\r\n");  // spread 8
  ASSERT_FALSE(fixed(ragged));
  EXPECT_TRUE(fixed(even.substr(0, 65536) + ragged));
  EXPECT_FALSE(fixed(ragged.substr(0, 65536) + even));
}

TEST(Analysis, NeverClearsTheFlag) {
  FileInfo info;
  info.fixed_lines = 1;
  analyse_piece(reinterpret_cast<const uint8_t*>("xyz"), 3, info);
  EXPECT_EQ(info.fixed_lines, 1);
}

}  // namespace
}  // namespace qep
