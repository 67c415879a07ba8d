// hbh match (IPv6): the hop-by-hop options header, by its length and a
// list of options.
#include "ipv6_opts_match.hpp"

namespace {

// This uses the same shared opts code as dst, steered by this flavour's names and messages.
const OptsFlavour hbh = {"hbh", "PAD0 has not got length", "--hbh-len", "--hbh-opts", false};

// hbh-len is stored straight into opts_payload's hdr_len and may be inverted, while hbh-opts is
// left to parse_opts_option.
const kv_option_entry hbh_options[] = {
	{.name = "hbh-len",
	 .type = OPT_UINT32,
	 .id = ID_LEN,
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(opts_payload, hdr_len)},
	{.name = "hbh-opts", .type = OPT_STRING, .id = ID_OPTS},
	{},
};

void hbh_help()
{
	opts_help("hbh match options:\n"
		  "[!] --hbh-len length            total length of this header\n"
		  "  --hbh-opts TYPE[:LEN][,TYPE[:LEN]...] \n"
		  "                                Options and its length (list, max: %d)\n");
}

// Parse, print and save delegate to the shared opts code with the hbh flavour.
void hbh_parse(kv_option_call *call) { parse_opts_option(hbh, call); }
void hbh_print(const void *, const kv_blob *blob, int) { print_opts(hbh, blob); }
void hbh_save(const void *, const kv_blob *blob) { save_opts(hbh, blob); }

// Only a length test alone has a translation.
int hbh_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const opts_payload *p = kv::payload<opts_payload>(params->blob);
	// Masking both bits and comparing with HAS_LEN rejects any options list, with or without a
	// length. HAS_LEN|HAS_OPTS masks to something other than HAS_LEN, and so does having no test
	// at all.
	if ((p->present & (HAS_LEN | HAS_OPTS)) != HAS_LEN)
		return 0;
	// For example, "! --hbh-len 8" passes the invert bit to xlate_neq ahead of the 8.
	kv_xlate_add(xl, "hbh hdrlength %s%u", kv::xlate_neq(p->invflags & INV_LEN), p->hdr_len);
	return 1;
}

kv_match hbh_match = KV_MATCH(.name = "hbh", .family = KV_FAMILY_IPV6, KV_PAYLOAD(opts_payload), .help = hbh_help,
			      .print = hbh_print, .save = hbh_save, .parse = hbh_parse, .options = hbh_options,
			      .translate = hbh_xlate);

} // namespace

KV_PLUGIN_INIT(libkv6_hbh_init) { kv::register_records(hbh_match); }
