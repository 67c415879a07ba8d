// dst match (IPv6): the destination options header, by its length and a
// list of options.  It has no translation.
#include "ipv6_opts_match.hpp"

namespace {

const OptsFlavour dst = {"dst", "PAD0 hasn't got length", "--dst-len", "--dst-opts", true};

// The length option is stored straight into opts_payload's hdr_len and may be inverted, while the
// options list has no store target and is left to parse_opts_option.
const kv_option_entry dst_options[] = {
	{.name = "dst-len",
	 .type = OPT_UINT32,
	 .id = ID_LEN,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(opts_payload, hdr_len)},
	{.name = "dst-opts", .type = OPT_STRING, .id = ID_OPTS},
	{},
};

void dst_help()
{
	// The text goes to opts_help with its %d still unfilled.
	opts_help("dst match options:\n"
		  "[!] --dst-len length            total length of this header\n"
		  "  --dst-opts TYPE[:LEN][,TYPE[:LEN]...]\n"
		  "                                Options and its length (list, max: %d)\n");
}

// Parsing, listing and saving all go through the shared opts code, steered by the dst flavour.
void dst_parse(kv_option_call *call) { parse_opts_option(dst, call); }
void dst_print(const void *, const kv_blob *blob, int) { print_opts(dst, blob); }
void dst_save(const void *, const kv_blob *blob) { save_opts(dst, blob); }

// No translate callback is registered, so this match offers no translation.
kv_match dst_match = KV_MATCH(.name = "dst", .family = KV_FAMILY_IPV6, KV_PAYLOAD(opts_payload), .help = dst_help,
			      .print = dst_print, .save = dst_save, .parse = dst_parse, .options = dst_options);

} // namespace

KV_PLUGIN_INIT(libkv6_dst_init) { kv::register_records(dst_match); }
