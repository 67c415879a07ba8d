// Label maps: reading the label file and looking names and bits up.
#include "lantor/conntrack.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#define LTCT_EXPORT extern "C" __attribute__((visibility("default")))

struct ltct_labelmap {
  std::map<std::string, unsigned int> bit_of;
  std::string name_of[LTCT_LABEL_BITS]; // empty: the bit has no name
};

namespace {

// Every map handed out, kept until the process ends (callers hold them for
// good and there is no release operation).
std::vector<std::unique_ptr<ltct_labelmap>> &all_maps() {
  static std::vector<std::unique_ptr<ltct_labelmap>> maps;
  return maps;
}

bool name_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' ||
         c == ':' || c == '+' || c == '-';
}
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

void warn(const std::string &path, unsigned long line, const std::string &why) {
  std::fprintf(stderr, "liblantor_conntrack: %s:%lu: %s; line ignored\n",
               path.c_str(), line, why.c_str());
}

// One line of the file into the map; false (and why) for a line to ignore.
// A line without a label (blank or comment) is accepted and adds nothing.
bool read_line(const std::string &text, ltct_labelmap &map, std::string &why) {
  size_t i = 0, n = text.size();
  while (i < n && blank(text[i]))
    ++i;
  if (i == n || text[i] == '#')
    return true;

  size_t digits = i;
  while (i < n && std::isdigit(static_cast<unsigned char>(text[i])))
    ++i;
  if (i == digits || (i < n && !blank(text[i]))) {
    why = "no bit number at the start";
    return false;
  }
  // More than four digits are out of range whatever they say (and would
  // not fit the conversion).
  std::string number = text.substr(digits, i - digits);
  unsigned long bit = number.size() > 4
                          ? LTCT_LABEL_BITS
                          : std::strtoul(number.c_str(), nullptr, 10);
  if (bit >= LTCT_LABEL_BITS) {
    why = "bit " + number + " is out of range (0-" +
          std::to_string(LTCT_LABEL_BITS - 1) + ")";
    return false;
  }

  while (i < n && blank(text[i]))
    ++i;
  size_t start = i;
  while (i < n && !blank(text[i]) && text[i] != '#')
    ++i;
  std::string name = text.substr(start, i - start);
  if (name.empty()) {
    why = "bit " + std::to_string(bit) + " has no name";
    return false;
  }
  if (name.size() > LTCT_LABEL_NAME_MAX) {
    why = "name longer than " + std::to_string(LTCT_LABEL_NAME_MAX) +
          " characters";
    return false;
  }
  bool valid = name_start(name[0]);
  for (char c : name)
    valid = valid && name_char(c);
  if (!valid) {
    why = "bad name \"" + name +
          "\" (a letter or '_' first, then letters, digits and \"_.:+-\")";
    return false;
  }
  while (i < n && blank(text[i]))
    ++i;
  if (i < n && text[i] != '#') {
    why = "text after the name";
    return false;
  }
  if (auto known = map.bit_of.find(name); known != map.bit_of.end()) {
    why = "name \"" + name + "\" already names bit " +
          std::to_string(known->second);
    return false;
  }
  map.bit_of.emplace(name, static_cast<unsigned int>(bit));
  if (map.name_of[bit].empty())
    map.name_of[bit] = name;
  return true;
}

} // namespace

LTCT_EXPORT const char *ltct_labels_get_path(void) {
  const char *env = std::getenv(LTCT_LABEL_FILE_ENV);
  return env && *env ? env : LTCT_DEFAULT_LABEL_FILE;
}

LTCT_EXPORT struct ltct_labelmap *ltct_labelmap_new(const char *path) {
  std::string file = path ? path : ltct_labels_get_path();
  errno = 0;
  std::FILE *in = std::fopen(file.c_str(), "re");
  if (in == nullptr)
    return nullptr; // errno says why

  auto map = std::make_unique<ltct_labelmap>();
  std::string line, why;
  unsigned long number = 0;
  int c;
  bool more = true;
  while (more) {
    line.clear();
    while ((c = std::getc(in)) != EOF && c != '\n')
      line += static_cast<char>(c);
    more = c != EOF;
    if (!more && line.empty())
      break;
    ++number;
    if (!read_line(line, *map, why))
      warn(file, number, why);
  }
  bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) {
    errno = EIO;
    return nullptr;
  }
  if (map->bit_of.empty()) {
    errno = 0; // readable, but no labels
    return nullptr;
  }
  all_maps().push_back(std::move(map));
  return all_maps().back().get();
}

LTCT_EXPORT int ltct_labelmap_get_bit(const struct ltct_labelmap *map,
                                      const char *name) {
  if (map == nullptr || name == nullptr)
    return -1;
  auto found = map->bit_of.find(name);
  return found == map->bit_of.end() ? -1 : static_cast<int>(found->second);
}

LTCT_EXPORT const char *ltct_labelmap_get_name(const struct ltct_labelmap *map,
                                               unsigned int bit) {
  if (map == nullptr || bit >= LTCT_LABEL_BITS || map->name_of[bit].empty())
    return nullptr;
  return map->name_of[bit].c_str();
}
