// tcp match: source and destination port ranges, a TCP option that must be
// present, and the header flags compared under a mask.  Getopt-style parse.
#include "kv_plugin.hpp"

namespace {

// Offsets are pinned by the asserts below. option 0 stands for no option test. flag_mask and
// flag_cmp are the mask and the value the masked flags are compared with, and invflags holds INV_
// bits.
struct tcp_payload {
	uint16_t src_port_min;
	uint16_t src_port_max;
	uint16_t dst_port_min;
	uint16_t dst_port_max;
	uint8_t option;
	uint8_t flag_mask;
	uint8_t flag_cmp;
	uint8_t invflags;
	uint8_t padding[4];
};
static_assert(sizeof(tcp_payload) == 16);
static_assert(offsetof(tcp_payload, option) == 8);
static_assert(offsetof(tcp_payload, invflags) == 11);

enum : uint8_t {
	INV_SRC_PORTS = 0x01,
	INV_DST_PORTS = 0x02,
	INV_FLAGS = 0x04,
	INV_OPTION = 0x08,
	// Union of the bits above; print reports any other invflags bit as unknown.
	INV_KNOWN = 0x0F,
};

// Seen bits of the getopt-style flags word.
enum : uint32_t {
	SEEN_SRC_PORTS = 0x01,
	SEEN_DST_PORTS = 0x02,
	SEEN_FLAGS = 0x04, // --syn and --tcp-flags share it
	SEEN_OPTION = 0x08,
};

// Searched and printed in this order.
const kv::FlagName tcp_flag_names[] = {
	{"FIN", 0x01}, {"SYN", 0x02}, {"RST", 0x04}, {"PSH", 0x08},
	{"ACK", 0x10}, {"URG", 0x20}, {"ALL", 0x3F}, {"NONE", 0x00},
};
// Translation names, lower case and without ALL or NONE. An empty set goes through the "0x0"
// fallback that tcp_xlate passes.
const kv::FlagName tcp_flag_xlate_names[] = {
	{"fin", 0x01}, {"syn", 0x02}, {"rst", 0x04}, {"psh", 0x08}, {"ack", 0x10}, {"urg", 0x20},
};

// Short and long port spellings share a val. --tcp-flags takes its second word outside getopt.
const struct option tcp_options[] = {
	{"source-port", required_argument, nullptr, '1'},
	{"sport", required_argument, nullptr, '1'},
	{"destination-port", required_argument, nullptr, '2'},
	{"dport", required_argument, nullptr, '2'},
	{"syn", no_argument, nullptr, '3'},
	{"tcp-flags", required_argument, nullptr, '4'},
	{"tcp-option", required_argument, nullptr, '5'},
	{nullptr, 0, nullptr, 0},
};

void tcp_help()
{
	std::printf("tcp match options:\n"
		    "[!] --tcp-flags mask comp\tmatch when TCP flags & mask == comp\n"
		    "\t\t\t\t(Flags: SYN ACK FIN RST URG PSH ALL NONE)\n"
		    "[!] --syn\t\t\tmatch when only SYN flag set\n"
		    "\t\t\t\t(equivalent to --tcp-flags SYN,RST,ACK,FIN SYN)\n"
		    "[!] --source-port port[:port]\n"
		    " --sport ...\n"
		    "\t\t\t\tmatch source port(s)\n"
		    "[!] --destination-port port[:port]\n"
		    " --dport ...\n"
		    "\t\t\t\tmatch destination port(s)\n"
		    "[!] --tcp-option number        match if TCP option set\n");
}

void tcp_init(kv_blob *blob)
{
	tcp_payload *p = kv::payload<tcp_payload>(blob);
	// A port option left out keeps the full range 0..65535, which kv::print_ports and
	// kv::save_ports receive like any other range.
	p->src_port_max = 65535;
	p->dst_port_max = 65535;
}

uint8_t flag_list(const char *text)
{
	// Every value in tcp_flag_names is at most 0x3F, so the cast to 8 bits keeps the result of
	// kv::parse_flag_list.
	return static_cast<uint8_t>(kv::parse_flag_list(text, tcp_flag_names, "Unknown TCP flag `%s'"));
}

void only_one_flags_test(uint32_t flags)
{
	// --syn and --tcp-flags both set SEEN_FLAGS, so either one after the other is refused.
	if (flags & SEEN_FLAGS)
		KV_PARAM_FAIL("Only one of `--syn' or `--tcp-flags'  allowed");
}

int tcp_parse(int c, char **argv, int invert, uint32_t *flags, const void *, kv_blob **blob)
{
	tcp_payload *p = kv::payload<tcp_payload>(*blob);
	switch (c) {
	case '1':
		if (*flags & SEEN_SRC_PORTS)
			KV_PARAM_FAIL("Only one `--source-port' allowed");
		kv::parse_port_range(optarg, "tcp", &p->src_port_min, &p->src_port_max);
		if (invert)
			p->invflags |= INV_SRC_PORTS;
		*flags |= SEEN_SRC_PORTS;
		break;
	case '2':
		if (*flags & SEEN_DST_PORTS)
			KV_PARAM_FAIL("Only one `--destination-port' allowed");
		kv::parse_port_range(optarg, "tcp", &p->dst_port_min, &p->dst_port_max);
		if (invert)
			p->invflags |= INV_DST_PORTS;
		*flags |= SEEN_DST_PORTS;
		break;
	case '3':
		only_one_flags_test(*flags);
		// --syn worked out: the mask is SYN|RST|ACK = 0x02|0x04|0x10 = 0x16, and the comparison is
		// SYN = 0x02.
		p->flag_mask = flag_list("SYN,RST,ACK");
		p->flag_cmp = flag_list("SYN");
		if (invert)
			p->invflags |= INV_FLAGS;
		*flags |= SEEN_FLAGS;
		break;
	case '4': {
		only_one_flags_test(*flags);
		// The comparison list is the next word of the rule.
		const char *comparison = argv[optind];
		// The comparison word must exist and must not look like an option or a "!". ++optind below
		// consumes it so getopt skips it.
		if (comparison == nullptr || comparison[0] == '!' || comparison[0] == '-')
			KV_PARAM_FAIL("--tcp-flags requires two args.");
		// The mask is parsed before the comparison, so an unknown name in the mask is reported
		// first.
		p->flag_mask = flag_list(optarg);
		p->flag_cmp = flag_list(comparison);
		if (invert)
			p->invflags |= INV_FLAGS;
		++optind;
		*flags |= SEEN_FLAGS;
		break;
	}
	case '5': {
		if (*flags & SEEN_OPTION)
			KV_PARAM_FAIL("Only one `--tcp-option' allowed");
		uint32_t option;
		// The range is 1..255 because 0 is kept for "no option test", which has_option_test relies
		// on.
		if (!korvan_strtoui(optarg, nullptr, &option, 1, 255))
			KV_PARAM_FAIL("Bad TCP option \"%s\"", optarg);
		p->option = static_cast<uint8_t>(option);
		if (invert)
			p->invflags |= INV_OPTION;
		*flags |= SEEN_OPTION;
		break;
	}
	}
	return 1;
}

// An option test exists when a number is stored or the inversion bit is set.
bool has_option_test(const tcp_payload *p) { return p->option != 0 || (p->invflags & INV_OPTION); }
// A comparison without a mask (--tcp-flags NONE SYN) can never match; it is
// still a test, and listing it as none would turn it into "match all".
bool has_flags_test(const tcp_payload *p)
{
	return p->flag_mask != 0 || p->flag_cmp != 0 || (p->invflags & INV_FLAGS);
}

void tcp_print(const void *, const kv_blob *blob, int numeric)
{
	const tcp_payload *p = kv::payload<tcp_payload>(blob);
	std::printf(" tcp");
	// Ports are passed on unconditionally; kv::print_ports decides what a range shows.
	kv::print_ports("spt", p->src_port_min, p->src_port_max, p->invflags & INV_SRC_PORTS, numeric, "tcp");
	kv::print_ports("dpt", p->dst_port_min, p->dst_port_max, p->invflags & INV_DST_PORTS, numeric, "tcp");
	if (has_option_test(p))
		std::printf(" option=%s%u", kv::print_bang(p->invflags & INV_OPTION), p->option);
	if (has_flags_test(p)) {
		std::printf(" flags:%s", kv::print_bang(p->invflags & INV_FLAGS));
		// Numeric form: --syn prints "flags:0x16/0x02".
		if (numeric)
			std::printf("0x%02X/0x%02X", p->flag_mask, p->flag_cmp);
		else
			std::printf("%s/%s", kv::flag_names(p->flag_mask, tcp_flag_names, ",", "NONE").c_str(),
				    kv::flag_names(p->flag_cmp, tcp_flag_names, ",", "NONE").c_str());
	}
	// tcp_parse sets only known bits, so extra bits come from a blob built elsewhere; they are
	// shown rather than dropped.
	if (p->invflags & ~INV_KNOWN)
		std::printf(" Unknown invflags: 0x%X", p->invflags & ~INV_KNOWN);
}

void tcp_save(const void *, const kv_blob *blob)
{
	const tcp_payload *p = kv::payload<tcp_payload>(blob);
	kv::save_ports("--sport", p->src_port_min, p->src_port_max, p->invflags & INV_SRC_PORTS);
	kv::save_ports("--dport", p->dst_port_min, p->dst_port_max, p->invflags & INV_DST_PORTS);
	if (has_option_test(p))
		std::printf("%s --tcp-option %u", kv::save_bang(p->invflags & INV_OPTION), p->option);
	// --syn is also saved as --tcp-flags with names, which parses back to the same mask and
	// comparison.
	if (has_flags_test(p))
		std::printf("%s --tcp-flags %s %s", kv::save_bang(p->invflags & INV_FLAGS),
			    kv::flag_names(p->flag_mask, tcp_flag_names, ",", "NONE").c_str(),
			    kv::flag_names(p->flag_cmp, tcp_flag_names, ",", "NONE").c_str());
}

int tcp_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const tcp_payload *p = kv::payload<tcp_payload>(params->blob);
	// written records whether any clause has been added, so the next clause gets a blank before
	// it.
	bool written =
		kv::xlate_ports(xl, "", "tcp sport", p->src_port_min, p->src_port_max, p->invflags & INV_SRC_PORTS);
	written |= kv::xlate_ports(xl, written ? " " : "", "tcp dport", p->dst_port_min, p->dst_port_max,
				   p->invflags & INV_DST_PORTS);
	// Checked after the ports, so a rule with an option test yields 0 whatever port clauses were
	// added.
	if (has_option_test(p))
		return 0; // an option test has no translation
	// Inversion becomes "!=" instead of "==", and flag names are joined by "|".
	if (has_flags_test(p))
		kv_xlate_add(xl, "%stcp flags & (%s) %s %s", written ? " " : "",
			     kv::flag_names(p->flag_mask, tcp_flag_xlate_names, "|", "0x0").c_str(),
			     p->invflags & INV_FLAGS ? "!=" : "==",
			     kv::flag_names(p->flag_cmp, tcp_flag_xlate_names, "|", "0x0").c_str());
	return 1;
}

// Getopt-style hooks, with tcp_init setting the full default port ranges.
kv_match tcp_match = KV_MATCH(.name = "tcp", .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(tcp_payload), .help = tcp_help,
			      .init = tcp_init, .parse_legacy = tcp_parse, .print = tcp_print, .save = tcp_save,
			      .legacy_options = tcp_options, .translate = tcp_xlate);

} // namespace

KV_PLUGIN_INIT(libkv_tcp_init) { kv::register_records(tcp_match); }
