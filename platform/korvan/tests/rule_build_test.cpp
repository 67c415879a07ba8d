// The host side of building and listing rules: record choice, both parse
// protocols, the host's refusals, seen-mask carry-over, growing blobs,
// user_data, aliases, the protocol field and the round-trip comparison.
#include "test_support.hpp"

#include <arpa/inet.h>
#include <cstring>

namespace {

// ---- "opt": an option-table match that logs what the host passes -----------

struct Log {
	std::vector<uint32_t> seen_before; // call.seen on entry to each parse
	int final_checks = 0;
	uint32_t final_seen = 0;
	std::string last_arg;
	bool last_invert = false;
};
// Shared with opt_parse and opt_final_check; tests reset it before building.
Log opt_log;

// The fields go in order: name, type, id, a mask of ids this option excludes (delta's bit 4 is
// epsilon), a mask of ids it requires (zeta's bit 0 is alpha), flags, store offset, store size,
// min, max. zeta and zeta-too share id 5, so the host counts them as one option.
const kv_option_entry opt_options[] = {
	{"alpha", OPT_UINT32, 0, 0, 0, OPTF_STORE, 0, 4, 0, 0},
	{"beta", OPT_NONE, 1, 0, 0, OPTF_INVERT, 0, 0, 0, 0},
	{"gamma", OPT_STRING, 2, 0, 0, OPTF_MULTI, 0, 0, 0, 0},
	{"delta", OPT_NONE, 3, 1u << 4, 0, 0, 0, 0, 0, 0},
	{"epsilon", OPT_NONE, 4, 0, 0, 0, 0, 0, 0, 0},
	{"zeta", OPT_NONE, 5, 0, 1u << 0, 0, 0, 0, 0, 0},
	{"zeta-too", OPT_NONE, 5, 0, 1u << 0, 0, 0, 0, 0, 0},
	{"marks-epsilon", OPT_NONE, 6, 0, 0, 0, 0, 0, 0, 0},
	{},
};

// The host sets the bit of each option's id after parse returns, and bits this callback sets on
// call->seen reach later calls and the final check too. Bit 4 is id 4's bit, so marks-epsilon
// makes epsilon count as seen.
void opt_parse(kv_option_call *call)
{
	opt_log.seen_before.push_back(call->seen);
	korvan_option_parse(call);
	opt_log.last_arg = call->arg ? call->arg : "";
	opt_log.last_invert = call->invert;
	if (call->entry->id == 2)
		call->seen |= 1u << 20; // a marker of the extension's own
	if (call->entry->id == 6)
		call->seen |= 1u << 4; // stands for "epsilon"
}

void opt_final_check(kv_final_check_call *call)
{
	++opt_log.final_checks;
	opt_log.final_seen = call->seen;
}

struct kv_match opt_match = {
	.abi_version = KORVAN_ABI_VERSION,
	.name = "opt",
	.payload_size = 8,
	.compare_size = 8,
	.parse = opt_parse,
	.final_check = opt_final_check,
	.options = opt_options,
};

// ---- "must": a mandatory option ---------------------------------------------------

const kv_option_entry must_options[] = {
	{"needed", OPT_UINT8, 0, 0, 0, OPTF_MANDATORY | OPTF_STORE, 0, 1, 0, 0},
	{},
};
struct kv_match must_match = {
	.abi_version = KORVAN_ABI_VERSION,
	.name = "must",
	.payload_size = 8,
	.compare_size = 8,
	.options = must_options, // no parse: the host converts and stores
};

// ---- "fam": several revisions and families ----------------------------------------

void mark_unspec(kv_blob *b) { kv::payload<uint8_t>(b)[0] = 0xaa; }
// Each init writes its own byte, so a test can see which record built the blob: 0xaa for the
// unspecified family and 0x44 for IPv4.
void mark_ipv4(kv_blob *b) { kv::payload<uint8_t>(b)[0] = 0x44; }
// Five records share one name: revisions 0 and 1 for any family, revision 1 again for IPv4,
// revision 2 for IPv6, and revision 9 with another ABI string, which the host leaves out.
struct kv_match fam_matches[] = {
	{.abi_version = KORVAN_ABI_VERSION, .name = "fam", .revision = 0, .payload_size = 8, .init = mark_unspec},
	{.abi_version = KORVAN_ABI_VERSION, .name = "fam", .revision = 1, .payload_size = 8, .init = mark_unspec},
	{.abi_version = KORVAN_ABI_VERSION,
	 .name = "fam",
	 .revision = 1,
	 .family = KV_FAMILY_IPV4,
	 .payload_size = 8,
	 .init = mark_ipv4},
	{.abi_version = KORVAN_ABI_VERSION, .name = "fam", .revision = 2, .family = KV_FAMILY_IPV6, .payload_size = 8},
	{.abi_version = "libkorvan.so.11", .name = "fam", .revision = 9, .payload_size = 8},
};

// ---- "grow": getopt style, growing blob, two-word option ------------------------

uint32_t grow_final_flags = 0xffffffff;
std::string grow_pair_second;

const struct option grow_options[] = {
	{"add", required_argument, nullptr, 'a'},
	{"pair", required_argument, nullptr, 'p'},
	{"flag", no_argument, nullptr, 'f'},
	{nullptr, 0, nullptr, 0},
};

// Called with the val of the matched grow_options entry; it returns 1 when c was handled and 0 for
// an option it does not know. optarg and optind are getopt's globals.
int grow_parse(int c, char **argv, int invert, uint32_t *flags, const void *, kv_blob **blob)
{
	switch (c) {
	case 'a': {
		// Append one u32 to the payload, reallocating the blob.
		uint32_t value = static_cast<uint32_t>(std::strtoul(optarg, nullptr, 0));
		// The blob grows by 8: the new bytes are zeroed, the value goes into their first 4 and
		// blob_size is raised. *blob is then replaced, so the host must read it back after each
		// option.
		size_t size = (*blob)->blob_size;
		auto *bigger = static_cast<kv_blob *>(std::realloc(*blob, size + 8));
		std::memset(reinterpret_cast<unsigned char *>(bigger) + size, 0, 8);
		std::memcpy(reinterpret_cast<unsigned char *>(bigger) + size, &value, 4);
		bigger->blob_size = static_cast<uint16_t>(size + 8);
		*blob = bigger;
		*flags |= 1;
		return 1;
	}
	case 'p':
		// The second word is taken from argv and consumed by moving optind past it; with no word
		// left, the parse fails.
		if (argv[optind] == nullptr)
			KV_PARAM_FAIL("--pair needs two words");
		grow_pair_second = argv[optind];
		++optind;
		*flags |= 2;
		return 1;
	// Bit 8 stands for the inverted form and 4 for the plain one.
	case 'f':
		*flags |= invert ? 8 : 4;
		return 1;
	}
	return 0;
}

void grow_final(uint32_t flags) { grow_final_flags = flags; }

struct kv_match grow_match = {
	.abi_version = KORVAN_ABI_VERSION,
	.name = "grow",
	.payload_size = 8,
	.compare_size = 8,
	.parse_legacy = grow_parse,
	.final_check_legacy = grow_final,
	.legacy_options = grow_options,
};

// ---- "proto": reads the rule entry; "scratch": user_data -------------------------

void proto_parse(kv_option_call *call)
{
	// After the conversion, copies 2 bytes from offset 80 and 2 from offset 128 of the rule entry
	// into payload slots 0 and 1. The tests expect an IPv4 rule's protocol in slot 0 and an IPv6
	// rule's in slot 1.
	korvan_option_parse(call);
	uint16_t ipv4, ipv6;
	std::memcpy(&ipv4, static_cast<const unsigned char *>(call->entry_context) + 80, 2);
	std::memcpy(&ipv6, static_cast<const unsigned char *>(call->entry_context) + 128, 2);
	static_cast<uint16_t *>(call->payload)[0] = ipv4;
	static_cast<uint16_t *>(call->payload)[1] = ipv6;
}
const kv_option_entry proto_options[] = {{"look", OPT_NONE, 0, 0, 0, 0, 0, 0, 0, 0}, {}};
struct kv_target proto_target = {
	.abi_version = KORVAN_ABI_VERSION,
	.name = "PROTO",
	.payload_size = 8,
	.compare_size = 8,
	.parse = proto_parse,
	.options = proto_options,
};

// user_data is a block of user_data_size bytes for each rule. Each --add adds its value to it, and
// the final check copies the sum into the payload.
void scratch_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	*static_cast<uint64_t *>(call->user_data) += call->value.u32;
}
void scratch_final(kv_final_check_call *call)
{
	std::memcpy(call->payload, call->user_data, 8); // the sum of all --add
}
const kv_option_entry scratch_options[] = {{"add", OPT_UINT32, 0, 0, 0, OPTF_MULTI, 0, 0, 0, 0}, {}};
struct kv_match scratch_match = {
	.abi_version = KORVAN_ABI_VERSION,
	.name = "scratch",
	.payload_size = 8,
	.compare_size = 8,
	.parse = scratch_parse,
	.final_check = scratch_final,
	.options = scratch_options,
	.user_data_size = 8,
};

// ---- "CTX" and its alias "NOTX" ----------------------------------------------------

const char *ctx_alias(const kv_blob *blob) { return kv::payload<uint16_t>(blob)[0] & 2 ? "NOTX" : "CTX"; }
// NOTX's init sets bits 0 and 1, so ctx_alias lists its blobs as NOTX; a CTX --flags value without
// bit 1 lists as CTX.
void notx_init(kv_blob *blob) { kv::payload<uint16_t>(blob)[0] = 3; }
void ctx_save(const void *, const kv_blob *blob) { std::printf(" --flags %u", kv::payload<uint16_t>(blob)[0]); }
int ctx_xlate(kv_xlate_buffer *xl, const kv_xlate_params *) { return kv_xlate_add(xl, "ctx"), 1; }
int notx_xlate(kv_xlate_buffer *xl, const kv_xlate_params *) { return kv_xlate_add(xl, "notrack"), 1; }
const kv_option_entry ctx_options[] = {{"flags", OPT_UINT16, 0, 0, 0, OPTF_STORE, 0, 2, 0, 0}, {}};
// Both records have the kernel name CTX and revision 2; NOTX, marked KV_RECORD_ALIAS, builds blobs
// named CTX.
struct kv_target ctx_targets[] = {
	{.abi_version = KORVAN_ABI_VERSION,
	 .name = "CTX",
	 .revision = 2,
	 .payload_size = 16,
	 .compare_size = 8,
	 .save = ctx_save,
	 .alias = ctx_alias,
	 .options = ctx_options,
	 .translate = ctx_xlate},
	{.abi_version = KORVAN_ABI_VERSION,
	 .name = "NOTX",
	 .kernel_name = "CTX",
	 .revision = 2,
	 .record_flags = KV_RECORD_ALIAS,
	 .payload_size = 16,
	 .compare_size = 8,
	 .init = notx_init,
	 .translate = notx_xlate},
};

struct Registration {
	// The global object registers everything during static initialization, before any test runs;
	// registering opt_match twice leaves one record.
	Registration()
	{
		korvan_register_match(&opt_match);
		korvan_register_match(&must_match);
		korvan_register_matches(fam_matches, 5);
		korvan_register_match(&grow_match);
		korvan_register_match(&scratch_match);
		korvan_register_target(&proto_target);
		korvan_register_targets(ctx_targets, 2);
		korvan_register_match(&opt_match); // a second registration changes nothing
	}
} registration;

// Builds the line, expecting a fatal error, and returns its message.
std::string failure(const std::string &line, uint16_t family = KV_FAMILY_IPV4)
{
	return fatal_message([&] { build(line, family); });
}

TEST(Registration, RecordsAreKeptOnceAndLinked)
{
	int opt_count = 0;
	for (const korvan::Record *r : korvan::registered_records())
		opt_count += std::strcmp(r->name, "opt") == 0;
	EXPECT_EQ(opt_count, 1);
	EXPECT_EQ(fam_matches[0].next, &fam_matches[1]) << "the host links records through next";
	EXPECT_EQ(fam_matches[0].host.loaded, 1);
	EXPECT_EQ(fam_matches[4].host.loaded, 0) << "a record of another interface version is left out";
}

TEST(RecordChoice, HighestUsableRevisionAndFamilyPrecedence)
{
	// Each family gets the highest revision that has a record for it or for any family, and at one
	// revision the family's own record wins. So IPv4 gets 1 from the IPv4 record (0x44), IPv6 gets
	// 2, and bridge gets 1 from the unspecified record (0xaa). Asking for revision 0 gives it,
	// while revision 2 has no IPv4 record and is fatal.
	korvan::Rule v4 = build("-m fam");
	EXPECT_EQ(v4.matches[0].blob->revision, 1);
	EXPECT_EQ(payload_of<uint8_t>(v4.matches[0]), 0x44) << "the IPv4 record beats the unspecified one";

	EXPECT_EQ(build("-m fam", KV_FAMILY_IPV6).matches[0].blob->revision, 2);
	korvan::Rule bridge = build("-m fam", KV_FAMILY_BRIDGE);
	EXPECT_EQ(bridge.matches[0].blob->revision, 1);
	EXPECT_EQ(payload_of<uint8_t>(bridge.matches[0]), 0xaa);

	korvan::Rule asked = build("-m fam", KV_FAMILY_IPV4, {{"fam", 0}});
	EXPECT_EQ(asked.matches[0].blob->revision, 0);
	EXPECT_EQ(fatal_message([] {
			  build("-m fam", KV_FAMILY_IPV4, {{"fam", 2}});
		  }),
		  "match \"fam\" has no revision 2 for ipv4 rules");
}

TEST(Blobs, CreatedZeroFilledWithHeaderThenInit)
{
	// blob_size 40 counts the header and the 8-byte payload. The name "fam" with its zero fills
	// bytes 2 to 5, and the rest of the name field up to byte 30 stays zero; after init's first
	// payload byte, bytes 33 to 39 are zero.
	korvan::Rule rule = build("-m fam -j CTX");
	const kv_blob *m = rule.matches[0].blob.get();
	EXPECT_EQ(m->blob_size, 40);
	EXPECT_STREQ(m->name, "fam");
	const unsigned char *bytes = reinterpret_cast<const unsigned char *>(m);
	for (int i = 2 + 4; i < 31; ++i)
		EXPECT_EQ(bytes[i], 0) << "name padding at " << i;
	for (int i = 33; i < 40; ++i)
		EXPECT_EQ(bytes[i], 0) << "payload byte " << i;
	EXPECT_EQ(korvan::rule_blob_text(rule),
		  " 280066616d000000000000000000000000000000000000000000000000000001"
		  "4400000000000000"
		  " 30004354580000000000000000000000000000000000000000000000000000020000000000000000"
		  "0000000000000000");
}

TEST(OptionTable, SeenMaskCarriesCallbackBitsIntoLaterCallsAndFinalCheck)
{
	opt_log = {};
	// With the id bits alpha 0x1, beta 0x2 and gamma 0x4, the calls see 0, then 0x1 after --alpha,
	// then 0x4 plus marker bit 20 after gamma's first call. The second gamma adds no new bit, and
	// ! --beta adds 0x2 for the final check.
	korvan::Rule rule = build("-m opt --alpha 7 --gamma x --gamma y ! --beta");
	ASSERT_EQ(opt_log.seen_before.size(), 4u);
	EXPECT_EQ(opt_log.seen_before[0], 0u);
	EXPECT_EQ(opt_log.seen_before[1], 0x1u);
	EXPECT_EQ(opt_log.seen_before[2], 0x1u | 0x4u | (1u << 20));
	EXPECT_EQ(opt_log.seen_before[3], 0x1u | 0x4u | (1u << 20));
	EXPECT_EQ(opt_log.final_checks, 1);
	EXPECT_EQ(opt_log.final_seen, 0x1u | 0x2u | 0x4u | (1u << 20));
	EXPECT_TRUE(opt_log.last_invert);
	EXPECT_EQ(payload_of<uint32_t>(rule.matches[0]), 7u);
}

TEST(OptionTable, FinalCheckRunsWithoutOptions)
{
	opt_log = {};
	build("-m opt");
	EXPECT_EQ(opt_log.final_checks, 1);
	EXPECT_EQ(opt_log.final_seen, 0u);
}

TEST(OptionTable, InlineValuesAndTwoSpellingsOfOneOption)
{
	opt_log = {};
	// "--alpha=0x10" passes the value in the same word.
	korvan::Rule rule = build("-m opt --alpha=0x10");
	EXPECT_EQ(payload_of<uint32_t>(rule.matches[0]), 16u);
	EXPECT_EQ(failure("-m opt --alpha 1 --zeta --zeta-too"),
		  "opt: option \"--zeta-too\" repeats \"--zeta\" (the same option)");
}

TEST(OptionTable, HostRefusals)
{
	int status = 0;
	// The host itself refuses: an invert without OPTF_INVERT, a repeat without OPTF_MULTI,
	// excludes in either order, requires, mandatory options, unknown options, missing or extra
	// arguments, and misplaced "!" marks or words of the rule line.
	EXPECT_EQ(fatal_message([] { build("-m opt ! --alpha 1"); }, &status),
		  "opt: option \"--alpha\" cannot be inverted");
	EXPECT_EQ(status, KV_PARAMETER_PROBLEM);
	EXPECT_EQ(failure("-m opt --alpha 1 --alpha 2"), "opt: option \"--alpha\" may be given only once");
	EXPECT_EQ(failure("-m opt --delta --epsilon"), "opt: option \"--delta\" cannot be used with \"--epsilon\"");
	EXPECT_EQ(failure("-m opt --epsilon --delta"), "opt: option \"--delta\" cannot be used with \"--epsilon\"");
	EXPECT_EQ(failure("-m opt --zeta"), "opt: option \"--zeta\" requires \"--alpha\"");
	EXPECT_EQ(failure("-m must"), "must: option \"--needed\" must be specified");
	EXPECT_EQ(failure("-m opt --nosuch"), "opt: unknown option \"--nosuch\"");
	EXPECT_EQ(failure("-m opt --alpha"), "opt: option \"--alpha\" requires an argument");
	EXPECT_EQ(failure("-m opt --beta=1"), "opt: option \"--beta\" takes no argument");
	EXPECT_EQ(failure("-m opt ! ! --beta"), "multiple \"!\" flags not allowed");
	EXPECT_EQ(failure("-m opt --beta !"), "\"!\" at the end of the rule");
	EXPECT_EQ(failure("! -m opt"), "\"!\" cannot stand before \"-m\"");
	EXPECT_EQ(failure("-j CTX -j CTX"), "only one target (\"-j\") per rule");
	EXPECT_EQ(failure("-m opt 5"), "unexpected argument \"5\"");
}

TEST(OptionTable, BitsSetByACallbackCountForExcludesButNotAsRepeats)
{
	// "marks-epsilon" marks epsilon as seen: delta then clashes with it ...
	EXPECT_EQ(failure("-m opt --marks-epsilon --delta"),
		  "opt: option \"--delta\" cannot be used with \"--epsilon\"");
	// ... but giving epsilon itself is no repeat of an option the user gave.
	EXPECT_NO_THROW(build("-m opt --marks-epsilon --epsilon"));
}

TEST(OptionTable, HostStoresWhenThereIsNoParse)
{
	// must has no parse, so the host's conversion stores 9 at offset 0 as its table says.
	korvan::Rule rule = build("-m must --needed 9");
	EXPECT_EQ(payload_of<uint8_t>(rule.matches[0]), 9);
}

TEST(Getopt, TwoWordOptionsGrowingBlobsAndFinalCheck)
{
	grow_final_flags = 0xffffffff;
	// Each --add grows the blob by 8: 40 + 8 + 8 = 56, with 5 at offset 40 and 6 at offset 48. The
	// flags 1 | 2 | 8 stand for --add, --pair and the inverted --flag.
	korvan::Rule rule = build("-m grow --add 5 --pair one two --add=6 ! --flag");
	EXPECT_EQ(grow_pair_second, "two");
	EXPECT_EQ(grow_final_flags, 1u | 2u | 8u);
	const kv_blob *blob = rule.matches[0].blob.get();
	ASSERT_EQ(blob->blob_size, 56) << "the host re-reads the blob after each option";
	uint32_t first, second;
	std::memcpy(&first, reinterpret_cast<const unsigned char *>(blob) + 40, 4);
	std::memcpy(&second, reinterpret_cast<const unsigned char *>(blob) + 48, 4);
	EXPECT_EQ(first, 5u);
	EXPECT_EQ(second, 6u);

	grow_final_flags = 0xffffffff;
	build("-m grow");
	EXPECT_EQ(grow_final_flags, 0u) << "the final check runs with an empty flags word";
	// --pair with one word fails through KV_PARAM_FAIL with its own message, with no match name in
	// front.
	EXPECT_EQ(failure("-m grow --pair one"), "--pair needs two words");
	EXPECT_EQ(failure("-m grow --add"), "grow: option \"--add\" requires an argument");
	EXPECT_EQ(failure("-m grow --other"), "grow: unknown option \"--other\"");
}

TEST(Getopt, GrownBlobsCompareBeyondThePayloadSize)
{
	// The two rules differ only at offset 48 of the grown blobs, past the 8-byte payload, and that
	// still counts as a difference.
	korvan::Rule a = build("-m grow --add 5 --add 6");
	korvan::Rule b = build("-m grow --add 5 --add 7");
	std::string why;
	EXPECT_FALSE(korvan::same_blobs(a, b, &why));
	EXPECT_EQ(why, "match grow differs");
	EXPECT_TRUE(korvan::same_blobs(a, build("-m grow --add 5 --add 6")));
}

TEST(RuleEntry, ProtocolGoesToTheFamilysOffset)
{
	// tcp is 6 in slot 0 of an IPv4 rule, with slot 1 left zero. The IPv6 rule has 17 in slot 1,
	// and its save text gives the number back as "udp" and keeps the "!". Bridge rules take no -p.
	korvan::Rule v4 = build("-p tcp -j PROTO --look");
	EXPECT_EQ(kv::payload<uint16_t>(v4.target->blob.get())[0], 6);
	EXPECT_EQ(kv::payload<uint16_t>(v4.target->blob.get())[1], 0);
	korvan::Rule v6 = build("! -p 17 -j PROTO --look", KV_FAMILY_IPV6);
	EXPECT_EQ(kv::payload<uint16_t>(v6.target->blob.get())[1], 17);
	EXPECT_EQ(korvan::rule_save_text(v6), " ! -p udp -j PROTO");
	EXPECT_EQ(failure("-p tcp -j PROTO", KV_FAMILY_BRIDGE), "\"-p\" is not available for bridge rules");
	EXPECT_EQ(failure("-p nosuch"), "unknown protocol \"nosuch\" specified");
}

TEST(UserData, ScratchBlockLivesForTheRule)
{
	korvan::Rule rule = build("-m scratch --add 3 --add 4");
	EXPECT_EQ(payload_of<uint64_t>(rule.matches[0]), 7u);
	EXPECT_EQ(payload_of<uint64_t>(build("-m scratch --add 1").matches[0]), 1u) << "a fresh block per rule";
}

TEST(Alias, BlobsOfTheKernelNameListUnderTheAliasTheCallbackNames)
{
	// NOTX's blob carries the kernel name CTX, yet it is saved and translated through the NOTX
	// record, as ctx_alias chooses.
	korvan::Rule notrack = build("-j NOTX");
	EXPECT_STREQ(notrack.target->blob->name, "CTX");
	EXPECT_EQ(korvan::rule_save_text(notrack), " -j NOTX");
	EXPECT_EQ(korvan::rule_translate_text(notrack, true).value_or("?"), "notrack");

	korvan::Rule ct = build("-j CTX --flags 1");
	EXPECT_EQ(korvan::rule_save_text(ct), " -j CTX --flags 1");
	EXPECT_EQ(korvan::rule_translate_text(ct, true).value_or("?"), "ctx");

	// A stored blob with only its header: the alias callback, which reads
	// the payload, is not asked; the blob stays under its kernel name.
	std::vector<unsigned char> header(KV_BLOB_HEADER_SIZE, 0);
	// A header of KV_BLOB_HEADER_SIZE bytes whose size field equals that size, named CTX, with
	// revision 2 at byte 31: the blob has no payload.
	header[0] = KV_BLOB_HEADER_SIZE;
	std::memcpy(header.data() + 2, "CTX", 3);
	header[31] = 2;
	korvan::BlobPtr short_blob = korvan::copy_blob(header.data(), header.size());
	const korvan::Record *listed =
		korvan::find_listing_record(korvan::Kind::target, short_blob.get(), KV_FAMILY_IPV4);
	ASSERT_NE(listed, nullptr);
	EXPECT_STREQ(listed->name, "CTX");
}

TEST(Listing, UntranslatableWhenAnExtensionHasNoTranslation)
{
	// fam has no translation, so the whole rule has none.
	EXPECT_FALSE(korvan::rule_translate_text(build("-m fam -j CTX"), true).has_value());
}

TEST(Listing, CopiedBlobsAreChecked)
{
	// The length given must equal the size field (39 against 40 fails) and must cover a header (16
	// fails). Filling bytes 2 to 30 with 'x' leaves the name field without a zero.
	std::vector<unsigned char> bytes(40, 0);
	bytes[0] = 40;
	std::memcpy(bytes.data() + 2, "fam", 3);
	EXPECT_NE(korvan::copy_blob(bytes.data(), bytes.size()), nullptr);
	EXPECT_EQ(fatal_message([&] { korvan::copy_blob(bytes.data(), 39); }),
		  "the stored blob has 39 bytes but its header says 40");
	EXPECT_NE(fatal_message([&] { korvan::copy_blob(bytes.data(), 16); }), "");
	std::memset(bytes.data() + 2, 'x', 29);
	EXPECT_EQ(fatal_message([&] { korvan::copy_blob(bytes.data(), 40); }),
		  "the stored blob's name is not terminated");
}

TEST(Words, QuotesAndEscapes)
{
	std::vector<std::string> words;
	// Double quotes allow backslash escapes of quote and backslash, single quotes are literal, a
	// backslash keeps a blank inside the word, and "" is an empty word. An unfinished quote
	// returns false and keeps the words before it.
	ASSERT_TRUE(korvan::split_words(R"(-m x --p "a \"b\" \\c" 'd e' f\ g "")", words));
	EXPECT_EQ(words, (std::vector<std::string>{"-m", "x", "--p", R"(a "b" \c)", "d e", "f g", ""}));
	EXPECT_FALSE(korvan::split_words("--p \"open", words));
	EXPECT_EQ(words, (std::vector<std::string>{"--p"})) << "the words before the unfinished one";
	EXPECT_FALSE(korvan::split_words("a 'b", words));
	EXPECT_EQ(words, (std::vector<std::string>{"a"}));
}

// A vector split into again holds the new words only, whatever it held; a
// word may join plain, quoted and escaped pieces; a backslash that ends the
// line stands for itself.
TEST(Words, SplitAgainIntoTheSameVector)
{
	std::vector<std::string> words{"left", "over", "from", "a", "longer", "line with blanks"};
	// Blanks, tabs, CR and LF separate words and are dropped at the ends; adjacent pieces join
	// into one word, "ab cde f".
	ASSERT_TRUE(korvan::split_words("  a\"b c\"'d'e\\ f  \t\r\n", words));
	EXPECT_EQ(words, (std::vector<std::string>{"ab cde f"}));
	ASSERT_TRUE(korvan::split_words(" x y\\", words));
	EXPECT_EQ(words, (std::vector<std::string>{"x", "y\\"}));
	ASSERT_TRUE(korvan::split_words(std::string(40, 'w') + " " + std::string(3, 'v'), words));
	EXPECT_EQ(words, (std::vector<std::string>{std::string(40, 'w'), "vvv"}));
	ASSERT_TRUE(korvan::split_words(" \t ", words));
	EXPECT_TRUE(words.empty());
}

} // namespace

namespace {

// ---- Entry parts and verdicts ---------------------------------------------------

template <typename T> T entry_at(const korvan::Rule &rule, int offset)
{
	T value;
	// memcpy reads the value from any offset of the entry bytes, with no alignment needed.
	std::memcpy(&value, rule.entry.data() + offset, sizeof value);
	return value;
}

TEST(RuleEntry, PartsGoToTheirFieldsWithoutTouchingTheProtocol)
{
	korvan::Rule v4 = build("! -s 10.1.2.3/255.255.0.0 -d 192.0.2.9 -p tcp ! -i eth+ -o lo -j PROTO --look");
	const korvan::EntryLayout &l4 = korvan::ipv4_entry_layout;
	EXPECT_EQ(entry_at<uint32_t>(v4, l4.src), htonl(0x0a010000)) << "stored masked";
	EXPECT_EQ(entry_at<uint32_t>(v4, l4.src_mask), htonl(0xffff0000));
	EXPECT_EQ(entry_at<uint32_t>(v4, l4.dst_mask), 0xffffffffu);
	EXPECT_STREQ(reinterpret_cast<const char *>(v4.entry.data() + l4.in_name), "eth+");
	EXPECT_EQ(v4.entry[l4.in_mask + 2], 0xff);
	EXPECT_EQ(v4.entry[l4.in_mask + 3], 0) << "a wildcard leaves the \"+\" out of the test";
	EXPECT_EQ(v4.entry[l4.out_mask + 2], 0xff) << "an exact name tests its terminating zero";
	EXPECT_EQ(v4.entry[l4.invflags], korvan::ENTRY_INV_SRC | korvan::ENTRY_INV_IN);
	EXPECT_EQ(kv::payload<uint16_t>(v4.target->blob.get())[0], 6) << "plug-ins still find the protocol";

	// /32 sets mask bytes 0 to 3. An inverted -p sets ENTRY_INV_PROTO, and the protocol flag and
	// 17 go into the IPv6 entry. ACCEPT becomes the verdict, with no target blob.
	korvan::Rule v6 = build("-s 2001:db8::/32 ! -p udp -o wg0 -j ACCEPT", KV_FAMILY_IPV6);
	const korvan::EntryLayout &l6 = korvan::ipv6_entry_layout;
	EXPECT_EQ(v6.entry[l6.src + 1], 0x01);
	EXPECT_EQ(v6.entry[l6.src_mask + 3], 0xff);
	EXPECT_EQ(v6.entry[l6.src_mask + 4], 0);
	EXPECT_EQ(entry_at<uint16_t>(v6, KV_ENTRY_IPV6_PROTO_OFFSET), 17);
	EXPECT_EQ(v6.entry[l6.invflags], korvan::ENTRY_INV_PROTO);
	EXPECT_EQ(v6.entry[l6.flags], korvan::ENTRY_IPV6_FLAG_PROTO);
	EXPECT_FALSE(v6.target.has_value());
	ASSERT_TRUE(v6.verdict.has_value());
	EXPECT_EQ(v6.verdict->name, "ACCEPT");
}

// Every rule here lists, and builds again from its save text to the same
// entry, verdict and blobs, starting from a zero entry.
TEST(RuleEntry, SaveTextBuildsTheSameRule)
{
	// A null save marks a line that must fail to build, as bridge rules refuse -p. A null
	// translation means the rule has no translation.
	struct Case {
		const char *line;
		uint16_t family;
		const char *save, *translation;
	} cases[] = {
		{"-j PROTO --look -d 10.0.0.0/8 ! -o eth+", KV_FAMILY_IPV4, " -d 10.0.0.0/8 ! -o eth+ -j PROTO",
		 nullptr},
		{"! -d ::/0 -j DROP", KV_FAMILY_IPV6, " ! -d ::/0 -j DROP", nullptr},
		{"-s fe80::1/ffff:0:ffff:: -j RETURN", KV_FAMILY_IPV6, " -s fe80::/ffff:0:ffff:: -j RETURN",
		 "ip6 saddr & ffff:0:ffff:: == fe80:: return"},
		{"! -p all", KV_FAMILY_IPV4, " ! -p all", nullptr},
		{"-p 6 -m opt --alpha 1 -j CONTINUE", KV_FAMILY_BRIDGE, nullptr, nullptr},
	};
	// Each saved text is built again in the same family and must give the same entry, verdict and
	// blobs; fe80::1 under ffff:0:ffff:: saves as fe80::.
	for (const Case &c : cases) {
		if (c.save == nullptr) {
			EXPECT_NE(fatal_message([&] { build(c.line, c.family); }), "") << c.line;
			continue;
		}
		korvan::Rule rule = build(c.line, c.family);
		const std::string save = korvan::rule_save_text(rule);
		EXPECT_EQ(save, c.save) << c.line;
		std::string why;
		EXPECT_TRUE(korvan::same_rules(rule, build(save, c.family), &why)) << c.line << ": " << why;
		std::optional<std::string> xlate = korvan::rule_translate_text(rule, true);
		EXPECT_EQ(xlate.value_or("untranslatable"), c.translation ? c.translation : "untranslatable") << c.line;
	}
}

TEST(RuleEntry, SameRulesComparesEntriesAndVerdicts)
{
	korvan::Rule a = build("-s 10.0.0.1 -j ACCEPT");
	std::string why;
	// same_blobs ignores the entry and the verdict, so these two compare equal; same_rules reports
	// which of the two differs.
	EXPECT_TRUE(korvan::same_blobs(a, build("-s 10.0.0.2 -j DROP")));
	EXPECT_FALSE(korvan::same_rules(a, build("-s 10.0.0.2 -j ACCEPT"), &why));
	EXPECT_EQ(why, "rule entry differs");
	EXPECT_FALSE(korvan::same_rules(a, build("-s 10.0.0.1 -j DROP"), &why));
	EXPECT_EQ(why, "verdict differs");
	EXPECT_FALSE(korvan::same_rules(a, build("! -s 10.0.0.1 -j ACCEPT"), &why));
}

TEST(RuleEntry, Refusals)
{
	// --source is the long spelling of -s, so it counts as a repeat. The text after "/" must be a
	// prefix of 0 to 32 or an IPv4 mask, and an empty one is refused too; "-m" is refused as an
	// interface name.
	EXPECT_EQ(failure("-s 10.0.0.1 --source 10.0.0.2"), "only one \"-s\" allowed");
	EXPECT_EQ(failure("-d 10.0.0.1/40"), "\"-d\": bad mask \"40\" (a prefix length 0-32 or an IPv4 mask)");
	EXPECT_EQ(failure("-d 10.0.0.1/"), "\"-d\": bad mask \"\" (a prefix length 0-32 or an IPv4 mask)");
	EXPECT_EQ(failure("-i -m"), "\"-i\": invalid interface name \"-m\"");
	EXPECT_EQ(failure("-o 12345678901234567"),
		  "interface name `12345678901234567' must be shorter than 16 characters");
	EXPECT_EQ(failure("-s 1.2.3.4", KV_FAMILY_ARP), "\"-s\" is not available for arp rules");
	EXPECT_EQ(failure("-j QUEUE", KV_FAMILY_BRIDGE), "QUEUE is no verdict of bridge rules");
	EXPECT_EQ(failure("-j CONTINUE"), "CONTINUE is no verdict of ipv4 rules");
	EXPECT_EQ(failure("-j PROTO -j ACCEPT"), "only one target (\"-j\") per rule");
}

TEST(Words, QuotedWordsReadBackUnchanged)
{
	for (const std::string &word : {std::string("plain"), std::string(""), std::string("a b"),
					std::string(R"(q"uo\te)"), std::string("it's")}) {
		std::vector<std::string> words;
		// quote_word's output must split back into exactly the one word, including the empty word,
		// blanks, quotes, backslashes and an apostrophe.
		ASSERT_TRUE(korvan::split_words(korvan::quote_word(word), words)) << word;
		EXPECT_EQ(words, std::vector<std::string>{word});
	}
}

} // namespace
