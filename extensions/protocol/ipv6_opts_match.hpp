// ipv6_opts_match.hpp - the hop-by-hop (hbh) and destination-options (dst)
// matches, which test their header the same way: its length and a list of
// options, each a type with an optional length.  Each plug-in includes this
// file with its own spelling (OptsFlavour) and adds its help and record;
// everything here has internal linkage.
#pragma once

#include "proto_match.hpp"

#include <cerrno>
#include <cstdlib>

namespace {

constexpr int OPTS_MAX = 16;
constexpr uint8_t OPTS_ANY_LENGTH = 0xFF;

struct opts_payload {
	uint32_t hdr_len;
	uint8_t present;
	uint8_t invflags;
	uint16_t opts[OPTS_MAX]; // type << 8 | length (0xFF: any length)
	uint8_t opt_count;
	uint8_t padding[1];
};
static_assert(sizeof(opts_payload) == 40);
static_assert(offsetof(opts_payload, present) == 4);
static_assert(offsetof(opts_payload, opts) == 6);
static_assert(offsetof(opts_payload, opt_count) == 38);

enum : uint8_t { HAS_LEN = 0x01, HAS_OPTS = 0x02 };
enum : uint8_t { INV_LEN = 0x01, INV_KNOWN = 0x01 };

enum : uint32_t { ID_LEN = 0, ID_OPTS = 1 };

// What tells hbh and dst apart.
struct OptsFlavour {
	const char *name;          // "hbh": message prefix and print label
	const char *pad0_message;  // a PAD0 option given a length
	const char *len_option;    // "--hbh-len"
	const char *opts_option;   // "--hbh-opts"
	bool list_blank_separated; // dst: " 1,2:3 " (a blank before and after)
};

// One number of an option list in any C base; only 8 bits fit an entry.
uint8_t opts_number(const OptsFlavour &f, const std::string &text, const char *kind)
{
	const char *start = text.c_str();
	char *end = nullptr;
	errno = 0;
	unsigned long value = std::strtoul(start, &end, 0);
	if (end == start)
		KV_PARAM_FAIL("%s: no valid digits in %s `%s'", f.name, kind, start);
	// Cutting a wider value (strtoul also wraps "-1" around) would test
	// another option than the one written.
	if (errno == ERANGE || value > UINT8_MAX)
		KV_PARAM_FAIL("%s `%s' specified too big: would overflow", kind, start);
	if (*end != '\0')
		KV_PARAM_FAIL("%s: error parsing %s `%s'", f.name, kind, start);
	return static_cast<uint8_t>(value);
}

void parse_opts_list(const OptsFlavour &f, opts_payload *p, const char *list)
{
	int count = 0;
	for (const std::string &element : kv_proto::list_elements(list)) {
		if (count == OPTS_MAX)
			KV_PARAM_FAIL("too many addresses specified");
		size_t colon = element.find(':');
		uint8_t type = opts_number(f, element.substr(0, colon), "opt");
		uint8_t length = OPTS_ANY_LENGTH;
		if (colon != std::string::npos) {
			if (type == 0)
				KV_PARAM_FAIL("%s", f.pad0_message);
			length = opts_number(f, element.substr(colon + 1), "length");
		}
		p->opts[count++] = static_cast<uint16_t>(type << 8 | length);
	}
	p->opt_count = static_cast<uint8_t>(count);
}

void parse_opts_option(const OptsFlavour &f, kv_option_call *call)
{
	korvan_option_parse(call);
	opts_payload *p = static_cast<opts_payload *>(call->payload);
	switch (call->entry->id) {
	case ID_LEN:
		p->present |= HAS_LEN;
		if (call->invert)
			p->invflags |= INV_LEN;
		break;
	case ID_OPTS:
		parse_opts_list(f, p, call->arg);
		p->present |= HAS_OPTS;
		break;
	}
}

// hbh: " 1,2:3" (nothing for an empty list); dst: " 1,2:3 " (a lone blank
// for an empty list).
void print_opts_list(const OptsFlavour &f, const opts_payload *p)
{
	int count = p->opt_count < OPTS_MAX ? p->opt_count : OPTS_MAX;
	if (f.list_blank_separated)
		std::printf(" ");
	for (int i = 0; i < count; ++i) {
		if (!f.list_blank_separated)
			std::printf("%c", i == 0 ? ' ' : ',');
		std::printf("%d", p->opts[i] >> 8);
		if ((p->opts[i] & 0xFF) != OPTS_ANY_LENGTH)
			std::printf(":%d", p->opts[i] & 0xFF);
		if (f.list_blank_separated)
			std::printf("%c", i + 1 < count ? ',' : ' ');
	}
}

void print_opts(const OptsFlavour &f, const kv_blob *blob)
{
	const opts_payload *p = kv::payload<opts_payload>(blob);
	std::printf(" %s", f.name);
	if (p->present & HAS_LEN)
		std::printf(" length:%s%u", kv::print_bang(p->invflags & INV_LEN), p->hdr_len);
	if (p->present & HAS_OPTS)
		std::printf(" opts");
	print_opts_list(f, p);
	if (p->invflags & ~INV_KNOWN)
		std::printf(" Unknown invflags: 0x%X", p->invflags & ~INV_KNOWN);
}

void save_opts(const OptsFlavour &f, const kv_blob *blob)
{
	const opts_payload *p = kv::payload<opts_payload>(blob);
	if (p->present & HAS_LEN)
		std::printf("%s %s %u", kv::save_bang(p->invflags & INV_LEN), f.len_option, p->hdr_len);
	if (p->present & HAS_OPTS)
		std::printf(" %s", f.opts_option);
	print_opts_list(f, p);
}

void opts_help(const char *text) { std::printf(text, OPTS_MAX); }

} // namespace
