// Label files: what is read, what is ignored and why, and where the default
// file is.  Every file lives in the test's own folder.
#include "lantor/conntrack.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string write_file(const std::string &name, const std::string &text) {
  std::filesystem::create_directories(LANTOR_TEST_DIR);
  std::string path = std::string(LANTOR_TEST_DIR) + "/" + name;
  std::ofstream(path, std::ios::trunc) << text;
  return path;
}

// Reads a file, returning the map and what the library warned about.
const ltct_labelmap *read_map(const std::string &path,
                              std::string *warnings = nullptr) {
  testing::internal::CaptureStderr();
  const ltct_labelmap *map = ltct_labelmap_new(path.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  if (warnings)
    *warnings = err;
  return map;
}

TEST(LabelMap, NamesAndBitsBothWays) {
  std::string warnings;
  const ltct_labelmap *map =
      read_map(write_file("good.conf", "# labels of the test\n"
                                       "\n"
                                       "0 vpn\n"
                                       "  1\tquarantine   # isolated hosts\n"
                                       "1 isolated\n"
                                       "127 last_bit\n"
                                       "5 a.b:c+d-e"),
               &warnings);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(warnings, "");
  EXPECT_EQ(ltct_labelmap_get_bit(map, "vpn"), 0);
  EXPECT_EQ(ltct_labelmap_get_bit(map, "quarantine"), 1);
  EXPECT_EQ(ltct_labelmap_get_bit(map, "isolated"), 1);
  EXPECT_EQ(ltct_labelmap_get_bit(map, "last_bit"), 127);
  EXPECT_EQ(ltct_labelmap_get_bit(map, "a.b:c+d-e"),
            5); // last line without a line break
  EXPECT_EQ(ltct_labelmap_get_bit(map, "VPN"), -1); // names are case-sensitive
  EXPECT_EQ(ltct_labelmap_get_bit(map, "missing"), -1);
  EXPECT_STREQ(ltct_labelmap_get_name(map, 1),
               "quarantine"); // the first name of a bit
  EXPECT_EQ(ltct_labelmap_get_name(map, 2), nullptr);
  EXPECT_EQ(ltct_labelmap_get_name(map, LTCT_LABEL_BITS), nullptr);
  EXPECT_EQ(ltct_labelmap_get_name(map, 0xffffffffu), nullptr);
}

// Bad lines are ignored one by one, each with a warning; the good ones stay.
TEST(LabelMap, BadLinesAreIgnoredWithAWarning) {
  const std::string long_name(LTCT_LABEL_NAME_MAX + 1, 'x');
  const std::string longest(LTCT_LABEL_NAME_MAX, 'y');
  std::string warnings;
  std::string path =
      write_file("bad.conf", "3 three\n"
                             "128 too_high\n"
                             "99999999999999999999 huge\n"
                             "-1 negative\n"
                             "4 three\n"
                             "6 " +
                                 long_name + "\n" + "7 " + longest + "\n" +
                                 "8\n"
                                 "9 12\n"
                                 "10 two words\n"
                                 "11 quo\"te\n"
                                 "x12 name\n");
  const ltct_labelmap *map = read_map(path, &warnings);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(ltct_labelmap_get_bit(map, "three"),
            3); // the first line that names it wins
  EXPECT_EQ(ltct_labelmap_get_name(map, 4), nullptr);
  EXPECT_EQ(ltct_labelmap_get_bit(map, "too_high"), -1);
  EXPECT_EQ(ltct_labelmap_get_bit(map, "huge"), -1);
  EXPECT_EQ(ltct_labelmap_get_bit(map, long_name.c_str()), -1);
  EXPECT_EQ(ltct_labelmap_get_bit(map, longest.c_str()), 7);
  EXPECT_EQ(ltct_labelmap_get_bit(map, "12"),
            -1); // would read back as a number
  EXPECT_EQ(ltct_labelmap_get_bit(map, "two"), -1);
  const std::string where = "liblantor_conntrack: " + path + ":";
  EXPECT_EQ(
      warnings,
      where + "2: bit 128 is out of range (0-127); line ignored\n" + where +
          "3: bit 99999999999999999999 is out of range (0-127); line "
          "ignored\n" +
          where + "4: no bit number at the start; line ignored\n" + where +
          "5: name \"three\" already names bit 3; line ignored\n" + where +
          "6: name longer than 63 characters; line ignored\n" + where +
          "8: bit 8 has no name; line ignored\n" + where +
          "9: bad name \"12\" (a letter or '_' first, then letters, digits and "
          "\"_.:+-\"); line ignored\n" +
          where + "10: text after the name; line ignored\n" + where +
          "11: bad name \"quo\"te\" (a letter or '_' first, then letters, "
          "digits and \"_.:+-\"); line ignored\n" +
          where + "12: no bit number at the start; line ignored\n");
}

TEST(LabelMap, MissingAndEmptyFilesAreToldApartByErrno) {
  EXPECT_EQ(ltct_labelmap_new(
                (std::string(LANTOR_TEST_DIR) + "/no-such.conf").c_str()),
            nullptr);
  EXPECT_EQ(errno, ENOENT);

  EXPECT_EQ(read_map(write_file("empty.conf", "")), nullptr);
  EXPECT_EQ(errno, 0);
  std::string warnings;
  EXPECT_EQ(read_map(write_file("comments.conf",
                                "# nothing here\n\n200 out_of_range\n"),
                     &warnings),
            nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_NE(warnings, "");

  // A folder opens but cannot be read.
  EXPECT_EQ(read_map(LANTOR_TEST_DIR), nullptr);
  EXPECT_NE(errno, 0);
}

// Without a path the map comes from the default file, which the
// environment can move; the machine's own file is never read here.
TEST(LabelMap, DefaultPathAndItsOverride) {
  unsetenv(LTCT_LABEL_FILE_ENV);
  EXPECT_STREQ(ltct_labels_get_path(), LTCT_DEFAULT_LABEL_FILE);
  setenv(LTCT_LABEL_FILE_ENV, "", 1);
  EXPECT_STREQ(ltct_labels_get_path(), LTCT_DEFAULT_LABEL_FILE);

  std::string path = write_file("default.conf", "42 answer\n");
  setenv(LTCT_LABEL_FILE_ENV, path.c_str(), 1);
  EXPECT_EQ(ltct_labels_get_path(), path);
  const ltct_labelmap *map = ltct_labelmap_new(nullptr);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(ltct_labelmap_get_bit(map, "answer"), 42);
  unsetenv(LTCT_LABEL_FILE_ENV);
}

TEST(LabelMap, NullArgumentsFindNothing) {
  EXPECT_EQ(ltct_labelmap_get_bit(nullptr, "x"), -1);
  EXPECT_EQ(ltct_labelmap_get_name(nullptr, 0), nullptr);
}

} // namespace
