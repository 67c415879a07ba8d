// connlabel match: tests (and optionally sets) one connection label, a bit
// number that the system's label file may name.  Names come from the label
// library liblantor_conntrack.
#include "kv_plugin.hpp"

#include "lantor/conntrack.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

struct connlabel_payload {
	uint16_t label_bit;
	uint16_t label_options;
	uint8_t padding[4];
};
static_assert(sizeof(connlabel_payload) == 8);
static_assert(offsetof(connlabel_payload, label_options) == 2);

enum : uint16_t {
	LABEL_INVERT = 0x0001, // negated match
	LABEL_SET = 0x0002,    // set the label on the connection
};

enum : uint32_t { ID_LABEL = 0, ID_SET = 1 };

const kv_option_entry connlabel_options[] = {
	{.name = "label", .type = OPT_STRING, .id = ID_LABEL, .flags = OPTF_INVERT | OPTF_MANDATORY, .min = 1},
	{.name = "set", .type = OPT_NONE, .id = ID_SET},
	{},
};

void connlabel_help()
{
	std::printf("connlabel match options:\n"
		    "[!] --label name     Match if label has been set on connection\n"
		    "    --set            Set label on connection\n");
}

// ---- The label map ------------------------------------------------------------

// One map for the whole process, read on first need and kept for good.  A
// file that cannot be read leaves it unset (with a warning), so the next use
// tries again; a file without labels ends the tool.
const ltct_labelmap *label_map()
{
	static const ltct_labelmap *map = nullptr;
	if (map != nullptr)
		return map;
	map = ltct_labelmap_new(nullptr);
	if (map != nullptr)
		return map;
	int error = errno;
	const char *path = ltct_labels_get_path();
	if (error == 0)
		kv_params->exit_err(KV_RESOURCE_PROBLEM, "cannot parse %s: no labels found", path);
	std::fprintf(stderr, "Warning: cannot open %s: %s\n", path, std::strerror(error));
	return nullptr;
}

// The name of a bit, or null when it has none (or no map can be read).
const char *label_name(uint16_t bit)
{
	const ltct_labelmap *map = label_map();
	if (map == nullptr)
		return nullptr;
	const char *name = ltct_labelmap_get_name(map, bit);
	return name != nullptr && *name != '\0' ? name : nullptr;
}

// A label written as a number: base 0, the whole text, not negative as a
// signed 32-bit value; its low 16 bits are the bit (the kernel bounds it).
bool label_number(const char *text, uint16_t *bit)
{
	if (*text == '\0')
		return false;
	char *end;
	errno = 0;
	unsigned long value = std::strtoul(text, &end, 0);
	if (*end != '\0' || static_cast<int32_t>(static_cast<uint32_t>(value)) < 0)
		return false;
	*bit = static_cast<uint16_t>(value);
	return true;
}

// ---- Callbacks ------------------------------------------------------------------

void connlabel_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	connlabel_payload *p = static_cast<connlabel_payload *>(call->payload);
	switch (call->entry->id) {
	case ID_SET:
		p->label_options |= LABEL_SET;
		break;
	case ID_LABEL: {
		uint16_t bit;
		if (!label_number(call->arg, &bit)) {
			const ltct_labelmap *map = label_map();
			int found = map ? ltct_labelmap_get_bit(map, call->arg) : -1;
			if (found < 0)
				KV_PARAM_FAIL("label '%s' not found or invalid value", call->arg);
			bit = static_cast<uint16_t>(found);
		}
		p->label_bit = bit;
		if (call->invert)
			p->label_options |= LABEL_INVERT;
		break;
	}
	}
}

void connlabel_print(const void *, const kv_blob *blob, int numeric)
{
	const connlabel_payload *p = kv::payload<connlabel_payload>(blob);
	std::printf(" connlabel");
	if (p->label_options & LABEL_INVERT)
		std::printf(" !");
	const char *name = numeric ? nullptr : label_name(p->label_bit);
	if (name)
		std::printf(" '%s'", name);
	else
		std::printf(" %u", p->label_bit);
	if (p->label_options & LABEL_SET)
		std::printf(" %sset", "");
}

// The label always stands in double quotes, a number too, so that it reads
// back as what it is.
void connlabel_save(const void *, const kv_blob *blob)
{
	const connlabel_payload *p = kv::payload<connlabel_payload>(blob);
	if (p->label_options & LABEL_INVERT)
		std::printf(" !");
	if (const char *name = label_name(p->label_bit))
		std::printf(" --label \"%s\"", name);
	else
		std::printf(" --label \"%u\"", p->label_bit);
	if (p->label_options & LABEL_SET)
		std::printf(" %sset", "--");
}

int connlabel_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const connlabel_payload *p = kv::payload<connlabel_payload>(params->blob);
	const char *name = label_name(p->label_bit);
	std::string label = name ? name : std::to_string(p->label_bit);
	if (p->label_options & LABEL_SET)
		kv_xlate_add(xl, "ct label set %s ", label.c_str());
	kv_xlate_add(xl, "ct label ");
	if (p->label_options & LABEL_INVERT)
		kv_xlate_add(xl, "and %s != ", label.c_str());
	kv_xlate_add(xl, "%s", label.c_str());
	return 1;
}

// Compare size 0: no byte of this payload takes part when rules are compared.
kv_match connlabel_match =
	KV_MATCH(.name = "connlabel", .family = KV_FAMILY_UNSPEC, .payload_size = kv::payload_size<connlabel_payload>(),
		 .compare_size = 0, .help = connlabel_help, .print = connlabel_print, .save = connlabel_save,
		 .parse = connlabel_parse, .options = connlabel_options, .translate = connlabel_xlate);

} // namespace

KV_PLUGIN_INIT(libkv_connlabel_init) { kv::register_records(connlabel_match); }
