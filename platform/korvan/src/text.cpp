// Quoted save text, value/mask text and the id-to-name maps.
#include "internal.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {

// Prints a blank and then the text in double quotes, with a backslash put before each quote and
// each backslash. So the three characters a"b come out as a blank followed by "a\"b", and an empty
// text gives a blank and two quotes.
void korvan_save_string(const char *text)
{
	std::putchar(' ');
	std::putchar('"');
	for (const char *p = text; *p; ++p) {
		if (*p == '"' || *p == '\\')
			std::putchar('\\');
		std::putchar(*p);
	}
	std::putchar('"');
}

struct korvan_lmap *korvan_lmap_init(const char *path)
{
	FILE *f = std::fopen(path, "r");
	if (f == nullptr)
		return nullptr; // errno tells why
	// tail always points at the next link to fill, so each entry is appended and the list keeps
	// file order; with a repeated id, id2name finds the earlier line.
	korvan_lmap *head = nullptr, **tail = &head;
	// Whole lines, however long: a piece of a long line is no "id name" line.
	char *line = nullptr;
	size_t capacity = 0;
	while (getline(&line, &capacity, f) != -1) {
		char *p = line;
		while (*p == ' ' || *p == '\t')
			++p;
		if (*p == '#' || *p == '\n' || *p == '\0')
			continue;
		char *end;
		errno = 0;
		// Base 0 reads 0x10 as 16 and a leading 0 as octal. Ids are kept within 0..0x7fffffff, so
		// they fit an int and never equal the -1 that name2id returns for not found. The id must
		// be followed by a blank: a line holding only "7" ends at its newline and is skipped.
		long id = std::strtol(p, &end, 0);
		if (end == p || errno == ERANGE || id < 0 || id > 0x7fffffff || (*end != ' ' && *end != '\t'))
			continue; // not an "id name" line
		while (*end == ' ' || *end == '\t')
			++end;
		// The name ends at a blank, CR, LF or '#', so "5\tfive # trailing comment" maps 5 to
		// "five".
		size_t len = std::strcspn(end, " \t\r\n#");
		if (len == 0)
			continue;
		auto *entry = static_cast<korvan_lmap *>(korvan_calloc(1, sizeof(korvan_lmap)));
		entry->id = static_cast<int>(id);
		entry->name = strndup(end, len);
		if (entry->name == nullptr)
			kv_params->exit_err(KV_RESOURCE_PROBLEM, "strdup");
		*tail = entry;
		tail = &entry->next;
	}
	std::free(line);
	std::fclose(f);
	// ENODATA lets a caller tell a readable file with no entries from one fopen could not open,
	// whose errno is left as fopen set it.
	if (head == nullptr)
		errno = ENODATA; // a readable file that names nothing
	return head;
}

const char *korvan_lmap_id2name(const struct korvan_lmap *map, int id)
{
	for (; map; map = map->next)
		if (map->id == id)
			return map->name;
	return nullptr;
}

int korvan_lmap_name2id(const struct korvan_lmap *map, const char *name)
{
	for (; map; map = map->next)
		if (std::strcmp(map->name, name) == 0)
			return map->id;
	return -1;
}

void korvan_print_val_mask(unsigned int value, unsigned int mask, const struct korvan_lmap *map)
{
	// The map is consulted only for an all-ones mask; a value with no name in the map falls
	// through to the hex form.
	if (map != nullptr && mask == 0xffffffffu) {
		if (const char *name = korvan_lmap_id2name(map, static_cast<int>(value))) {
			std::printf(" %s", name);
			return;
		}
	}
	std::printf(" 0x%x", value);
	if (mask != 0xffffffffu)
		std::printf("/0x%x", mask);
}

void korvan_parse_val_mask(struct kv_option_call *call, unsigned int *value, unsigned int *mask,
			   const struct korvan_lmap *map)
{
	std::string option = std::string("--") + (call->entry ? call->entry->name : "?");
	const char *arg = call->arg ? call->arg : "";
	std::string text = arg;
	std::string value_text = text, mask_text;
	if (size_t slash = text.find('/'); slash != std::string::npos) {
		value_text = text.substr(0, slash);
		mask_text = text.substr(slash + 1);
	}

	uint32_t v;
	if (!korvan_strtoui(value_text.c_str(), nullptr, &v, 0, 0xffffffffu)) {
		int id = map ? korvan_lmap_name2id(map, value_text.c_str()) : -1;
		if (id < 0)
			korvan_param_act(KV_PARAM_BAD_VALUE, call->extension_name, option.c_str(), arg);
		v = static_cast<uint32_t>(id);
	}
	uint32_t m = 0xffffffffu;
	// With a slash present, the mask text is parsed even when empty, so "1/" goes through
	// korvan_strtoui with empty text instead of keeping the all-ones default.
	if (!mask_text.empty() || text.find('/') != std::string::npos) {
		if (!korvan_strtoui(mask_text.c_str(), nullptr, &m, 0, 0xffffffffu))
			korvan_param_act(KV_PARAM_BAD_VALUE, call->extension_name, option.c_str(), arg);
	}
	*value = v;
	*mask = m;
}

} // extern "C"
