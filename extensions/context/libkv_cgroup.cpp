/*
 * libkv_cgroup - the cgroup match: the control group of the local socket,
 * by numeric class identifier or (revisions 1 and 2) by path below the
 * cgroup2 root.
 */
#include "kv_plugin.hpp"

#include <cstddef>
#include <cstdio>
#include <string>

namespace {

/* Kernel payload of cgroup revision 0. */
struct cgroup_payload_v0 {
	uint32_t classid;
	uint32_t invert;
};
static_assert(sizeof(cgroup_payload_v0) == 8, "cgroup revision 0 payload is 8 bytes");

/* The test flags that lead the payloads of revisions 1 and 2. */
struct cgroup_tests {
	uint8_t has_path;
	uint8_t has_classid;
	uint8_t invert_path;
	uint8_t invert_classid;
};

/* Kernel payload of cgroup revision 1. */
struct cgroup_payload_v1 {
	cgroup_tests tests;
	char path[4096];
	uint32_t classid;
	uint8_t kernel_state[8]; /* the kernel's; never written here */
};
static_assert(sizeof(cgroup_payload_v1) == 4112, "cgroup revision 1 payload is 4112 bytes");
static_assert(offsetof(cgroup_payload_v1, classid) == 4100, "classid at 4100");

/* Kernel payload of cgroup revision 2: path and class identifier share their storage. */
struct cgroup_payload_v2 {
	cgroup_tests tests;
	union {
		char path[512];
		uint32_t classid;
	};
	uint8_t padding[4];
	uint8_t kernel_state[8]; /* the kernel's; never written here */
};
static_assert(sizeof(cgroup_payload_v2) == 528, "cgroup revision 2 payload is 528 bytes");
static_assert(offsetof(cgroup_payload_v2, path) == 4, "path at 4");

enum cgroup_option_id { O_CGROUP = 0, O_PATH = 1 };

const kv_option_entry cgroup_v0_options[] = {
	{.name = "cgroup",
	 .type = OPT_UINT32,
	 .id = O_CGROUP,
	 .flags = OPTF_INVERT | OPTF_MANDATORY | OPTF_STORE,
	 KV_STORE_AT(cgroup_payload_v0, classid)},
	{},
};

const kv_option_entry cgroup_v1_options[] = {
	{.name = "path",
	 .type = OPT_STRING,
	 .id = O_PATH,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(cgroup_payload_v1, path)},
	{.name = "cgroup",
	 .type = OPT_UINT32,
	 .id = O_CGROUP,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(cgroup_payload_v1, classid)},
	{},
};

const kv_option_entry cgroup_v2_options[] = {
	{.name = "path",
	 .type = OPT_STRING,
	 .id = O_PATH,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(cgroup_payload_v2, path)},
	{.name = "cgroup",
	 .type = OPT_UINT32,
	 .id = O_CGROUP,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(cgroup_payload_v2, classid)},
	{},
};

void cgroup_help_v0(void)
{
	std::puts("cgroup match options:\n"
		  "[!] --cgroup classid            Match cgroup classid");
}

void cgroup_help_v1(void)
{
	std::puts("cgroup match options:\n"
		  "[!] --path path                 Recursively match path relative to cgroup2 root\n"
		  "[!] --cgroup classid            Match cgroup classid, can't be used with --path");
}

/* ---- Revision 0 ------------------------------------------------------------ */

void cgroup_parse_v0(kv_option_call *call)
{
	korvan_option_parse(call);
	if (call->invert)
		static_cast<cgroup_payload_v0 *>(call->payload)->invert = 1;
}

void cgroup_print_v0(const void *, const kv_blob *blob, int)
{
	const cgroup_payload_v0 *p = kv::payload<cgroup_payload_v0>(blob);
	std::printf(" cgroup %s%u", p->invert ? "! " : "", p->classid);
}

void cgroup_save_v0(const void *, const kv_blob *blob)
{
	const cgroup_payload_v0 *p = kv::payload<cgroup_payload_v0>(blob);
	std::printf("%s --cgroup %u", kv::save_bang(p->invert), p->classid);
}

int cgroup_translate_v0(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const cgroup_payload_v0 *p = kv::payload<cgroup_payload_v0>(params->blob);
	kv_xlate_add(xl, "meta cgroup %s%u", kv::xlate_neq(p->invert), p->classid);
	return 1;
}

/* ---- Revisions 1 and 2 ------------------------------------------------------ */

/*
 * The two revisions differ only in where the path and the class identifier
 * live; this view finds them in either payload.
 */
struct cgroup_view {
	const cgroup_tests *tests;
	std::string path; /* bounded by the field: a stored path may fill it */
	uint32_t classid;
};

template <typename Payload> cgroup_view view_of(const Payload *p)
{
	return {&p->tests, kv::bounded_text(p->path), p->classid};
}

cgroup_view cgroup_view_of(const kv_blob *blob)
{
	if (blob->revision == 1)
		return view_of(kv::payload<cgroup_payload_v1>(blob));
	return view_of(kv::payload<cgroup_payload_v2>(blob));
}

/* The host stores path and class identifier; the parse records which tests were given. */
void cgroup_parse_v1(kv_option_call *call)
{
	auto *tests = static_cast<cgroup_tests *>(call->payload);
	/*
	 * Revision 2 keeps path and class identifier in one storage area, so the
	 * second of the two would overwrite the first; refuse it before the host
	 * stores anything.
	 */
	if ((*call->blob)->revision == 2 && (call->entry->id == O_PATH ? tests->has_classid : tests->has_path))
		KV_PARAM_FAIL("--cgroup can't be used with --path");
	korvan_option_parse(call);

	if (call->entry->id == O_PATH) {
		tests->has_path = 1;
		if (call->invert)
			tests->invert_path = 1;
	} else {
		tests->has_classid = 1;
		if (call->invert)
			tests->invert_classid = 1;
	}
}

void cgroup_print_v1(const void *, const kv_blob *blob, int)
{
	const cgroup_view v = cgroup_view_of(blob);
	std::printf(" cgroup");
	if (v.tests->has_path)
		std::printf(" %s%s", v.tests->invert_path ? "! " : "", v.path.c_str());
	if (v.tests->has_classid)
		std::printf(" %s%u", v.tests->invert_classid ? "! " : "", v.classid);
}

void cgroup_save_v1(const void *, const kv_blob *blob)
{
	const cgroup_view v = cgroup_view_of(blob);
	if (v.tests->has_path) {
		std::printf("%s --path", kv::save_bang(v.tests->invert_path));
		korvan_save_string(v.path.c_str());
	}
	if (v.tests->has_classid)
		std::printf("%s --cgroup %u", kv::save_bang(v.tests->invert_classid), v.classid);
}

/* The successor language matches class identifiers only. */
int cgroup_translate_v1(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const cgroup_view v = cgroup_view_of(params->blob);
	if (v.tests->has_path)
		return 0;
	if (v.tests->has_classid)
		kv_xlate_add(xl, "meta cgroup %s%u", kv::xlate_neq(v.tests->invert_classid), v.classid);
	return 1;
}

/* ---- Registration ------------------------------------------------------------ */

constexpr kv_match cgroup_record(uint8_t revision, uint64_t payload_size, uint64_t compare_size, void (*help)(void),
				 void (*parse)(kv_option_call *), void (*print)(const void *, const kv_blob *, int),
				 void (*save)(const void *, const kv_blob *), const kv_option_entry *options,
				 int (*translate)(kv_xlate_buffer *, const kv_xlate_params *))
{
	return KV_MATCH(.name = "cgroup", .revision = revision, .family = KV_FAMILY_UNSPEC,
			.payload_size = payload_size, .compare_size = compare_size, .help = help, .print = print,
			.save = save, .parse = parse, .options = options, .translate = translate);
}

kv_match cgroup_records[] = {
	cgroup_record(0, sizeof(cgroup_payload_v0), sizeof(cgroup_payload_v0), cgroup_help_v0, cgroup_parse_v0,
		      cgroup_print_v0, cgroup_save_v0, cgroup_v0_options, cgroup_translate_v0),
	cgroup_record(1, sizeof(cgroup_payload_v1), offsetof(cgroup_payload_v1, kernel_state), cgroup_help_v1,
		      cgroup_parse_v1, cgroup_print_v1, cgroup_save_v1, cgroup_v1_options, cgroup_translate_v1),
	cgroup_record(2, sizeof(cgroup_payload_v2), offsetof(cgroup_payload_v2, kernel_state), cgroup_help_v1,
		      cgroup_parse_v1, cgroup_print_v1, cgroup_save_v1, cgroup_v2_options, cgroup_translate_v1),
};

} // namespace

KV_PLUGIN_INIT(libkv_cgroup_init) { kv::register_records(cgroup_records); }
