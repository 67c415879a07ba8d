// ecn match: the ECE and CWR bits of the TCP header and the ECN codepoint
// of the IP header.
#include "proto_match.hpp"

namespace {

// The payload the rule carries. operation and invert are bit sets over the TEST_ values, so one
// bit says that a test was asked for and, in invert, that it is negated. ip_ect is read only when
// TEST_IP_ECT is set in operation.
struct ecn_payload {
	uint8_t operation; // tests requested
	uint8_t invert;    // the same bits, for inverted tests
	uint8_t ip_ect;    // IP ECN codepoint, 0..3
	uint8_t padding[5];
};
// The size is pinned at 8 bytes so the blob layout cannot drift when fields change.
static_assert(sizeof(ecn_payload) == 8);

enum : uint8_t {
	TEST_IP_ECT = 0x01,
	TEST_TCP_ECE = 0x10,
	TEST_TCP_CWR = 0x20,
};

// Option ids that ecn_parse switches on to pick a test bit, so each must match its entry in
// ecn_options.
enum : uint32_t { ID_TCP_CWR = 0, ID_TCP_ECE = 1, ID_IP_ECT = 2 };

// Every option accepts a leading "!"; the codepoint is bounded to 0..3 by min and max, and the
// empty entry ends the table.
const kv_option_entry ecn_options[] = {
	{.name = "ecn-tcp-cwr", .type = OPT_NONE, .id = ID_TCP_CWR, .flags = OPTF_INVERT},
	{.name = "ecn-tcp-ece", .type = OPT_NONE, .id = ID_TCP_ECE, .flags = OPTF_INVERT},
	{.name = "ecn-ip-ect", .type = OPT_UINT8, .id = ID_IP_ECT, .flags = OPTF_INVERT, .min = 0, .max = 3},
	{},
};

// The successor language's names of the codepoints 0..3.
const char *const ect_xlate_names[] = {"not-ect", "ect1", "ect0", "ce"};

void ecn_help()
{
	std::printf("ECN match options\n"
		    "[!] --ecn-tcp-cwr \t\tMatch CWR bit of TCP header\n"
		    "[!] --ecn-tcp-ece\t\tMatch ECE bit of TCP header\n"
		    "[!] --ecn-ip-ect [0..3]\tMatch ECN codepoint in IPv4/IPv6 header\n");
}

// Runs once per option given, after the host has filled call->value. The option's bit is ORed into
// operation, so tests accumulate across options, and each --ecn-ip-ect overwrites ip_ect with its
// own codepoint.
void ecn_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	ecn_payload *p = static_cast<ecn_payload *>(call->payload);
	uint8_t test = 0;
	switch (call->entry->id) {
	case ID_TCP_CWR:
		test = TEST_TCP_CWR;
		break;
	case ID_TCP_ECE:
		test = TEST_TCP_ECE;
		break;
	case ID_IP_ECT:
		test = TEST_IP_ECT;
		p->ip_ect = call->value.u8;
		break;
	}
	// Bits are only ever added, never cleared. An id outside the three cases leaves test at 0 and
	// the payload unchanged.
	p->operation |= test;
	if (call->invert)
		p->invert |= test;
}

void ecn_check(kv_final_check_call *call)
{
	// seen is zero only when no ECN option was given, so a bare "ecn" match is refused.
	if (call->seen == 0)
		KV_PARAM_FAIL("ECN match: some option required");
}

void ecn_print(const void *, const kv_blob *blob, int)
{
	// Output order is ECE, CWR, then ECT, whatever order the options were parsed in; ecn_save
	// keeps the same order.
	const ecn_payload *p = kv::payload<ecn_payload>(blob);
	std::printf(" ECN match");
	if (p->operation & TEST_TCP_ECE)
		std::printf(" %sECE", kv::print_bang(p->invert & TEST_TCP_ECE));
	if (p->operation & TEST_TCP_CWR)
		std::printf(" %sCWR", kv::print_bang(p->invert & TEST_TCP_CWR));
	if (p->operation & TEST_IP_ECT)
		std::printf(" %sECT=%d", kv::print_bang(p->invert & TEST_IP_ECT), p->ip_ect);
}

void ecn_save(const void *, const kv_blob *blob)
{
	const ecn_payload *p = kv::payload<ecn_payload>(blob);
	if (p->operation & TEST_TCP_ECE)
		std::printf("%s --ecn-tcp-ece", kv::save_bang(p->invert & TEST_TCP_ECE));
	if (p->operation & TEST_TCP_CWR)
		std::printf("%s --ecn-tcp-cwr", kv::save_bang(p->invert & TEST_TCP_CWR));
	if (p->operation & TEST_IP_ECT)
		std::printf("%s --ecn-ip-ect %d", kv::save_bang(p->invert & TEST_IP_ECT), p->ip_ect);
}

// Builds the translation clause by clause. sep stays empty until a clause is written, so the first
// clause has no leading blank. With ECE and ECT=3 requested, the ECE clause comes first, then the
// "ip ecn" clause led by a blank and naming "ce". Returns 1 on success and 0 when there is no
// translation.
int ecn_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const ecn_payload *p = kv::payload<ecn_payload>(params->blob);
	const char *sep = "";
	if (p->operation & TEST_TCP_ECE) {
		kv_xlate_add(xl, "tcp flags %secn", kv::xlate_neq(p->invert & TEST_TCP_ECE));
		sep = " ";
	}
	if (p->operation & TEST_TCP_CWR) {
		kv_xlate_add(xl, "%stcp flags %scwr", sep, kv::xlate_neq(p->invert & TEST_TCP_CWR));
		sep = " ";
	}
	if (p->operation & TEST_IP_ECT) {
		if (p->ip_ect >= std::size(ect_xlate_names))
			return 0; // no codepoint of that number
		// ip_ect indexes ect_xlate_names directly; the check above keeps it inside the four names.
		kv_xlate_add(xl, "%sip ecn %s%s", sep, kv::xlate_neq(p->invert & TEST_IP_ECT),
			     ect_xlate_names[p->ip_ect]);
	}
	return 1;
}

// Option-table style hooks: the host parses through ecn_options, calls ecn_parse per option, and
// uses ecn_check as the final check.
kv_match ecn_match = KV_MATCH(.name = "ecn", .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(ecn_payload), .help = ecn_help,
			      .print = ecn_print, .save = ecn_save, .parse = ecn_parse, .final_check = ecn_check,
			      .options = ecn_options, .translate = ecn_xlate);

} // namespace

KV_PLUGIN_INIT(libkv_ecn_init) { kv::register_records(ecn_match); }
