// sctp, dccp, icmp, icmp6, ah, ecn and the IPv6 extension-header matches:
// what the parses store, which listings follow the "present" and inversion
// bits, the limits of the lists, and blobs read back with odd contents.
#include "plugin_harness.hpp"

#include <optional>

namespace {

using kvtest::build;
using kvtest::refusal;
using kvtest::round_trips;

// Every helper below defaults to V4, so the matches that exist only for IPv6 (icmp6, rt, hbh, dst,
// frag, ipv6header, mh) must pass V6 explicitly.
constexpr uint16_t V4 = KV_FAMILY_IPV4;
constexpr uint16_t V6 = KV_FAMILY_IPV6;

// Both the status and the whole message are compared, so the trailing newline that some refusals
// carry is part of what is expected.
void expect_refused(const std::string &line, const std::string &message, uint16_t family = V4)
{
	kvtest::Fatal f = refusal(line, family);
	EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << line;
	EXPECT_EQ(f.what(), message) << line;
}

// Save and translation of a rule, and that it parses back to the same blob.
void expect_listing(const std::string &line, uint16_t family, const std::string &save,
		    const std::optional<std::string> &translation)
{
	// Checks all three listings of one rule; a translation of std::nullopt means the rule must
	// refuse to translate, which is different from translating to the empty string.
	korvan::Rule rule = build(line, family);
	EXPECT_EQ(kvtest::save(rule), save) << line;
	EXPECT_EQ(kvtest::translate(rule), translation) << line;
	std::string why;
	// On failure round_trips fills why, and the text is appended to the assertion output.
	EXPECT_TRUE(round_trips(rule, &why)) << line << ": " << why;
}

// ---- sctp ------------------------------------------------------------------------

struct SctpFlagInfo {
	// Each flag test keeps flag_values within flag_mask: a bit in the mask but not in the values
	// must be clear, and a bit in both must be set.
	uint8_t chunk_type, flag_values, flag_mask;
};
struct SctpPayload {
	uint16_t dst_port_min, dst_port_max, src_port_min, src_port_max;
	// 64 words of 32 bits cover 2048 chunk types, with type N at word N/32, bit N%32.
	uint32_t chunkmap[64];
	uint32_t chunk_match_type;
	SctpFlagInfo flag_info[4];
	int32_t flag_count;
	uint32_t present, invflags;
	uint8_t padding[4];
};
// The assert pins the layout (8 + 256 + 4 + 12 + 4 + 8 + 4 bytes), so the fields read here sit at
// the plugin's offsets.
static_assert(sizeof(SctpPayload) == 296);

TEST(Sctp, ChunkFlagsUpperSetLowerClear)
{
	// In "DATA:Be" the upper-case B sets bit 0x02 and the lower-case e clears bit 0x01, which
	// gives mask 0x03 and values 0x02.
	korvan::Rule rule = build("-m sctp --chunk-types any DATA:Be");
	const SctpPayload &p = kvtest::payload<SctpPayload>(rule);
	// DATA is chunk type 0: word 0, bit 0.
	EXPECT_EQ(p.chunkmap[0], 0x1u);
	EXPECT_EQ(p.chunk_match_type, 1u);
	ASSERT_EQ(p.flag_count, 1);
	EXPECT_EQ(p.flag_info[0].chunk_type, 0);
	EXPECT_EQ(p.flag_info[0].flag_mask, 0x03);
	EXPECT_EQ(p.flag_info[0].flag_values, 0x02);
	EXPECT_EQ(p.flag_info[1].chunk_type, 255); // unused entries keep init's marker
	// Only --chunk-types was given, so 0x04 is its present bit alone.
	EXPECT_EQ(p.present, 0x04u);
	EXPECT_EQ(kvtest::save(rule), " --chunk-types any DATA:Be");
	EXPECT_TRUE(round_trips(rule));
	// The types above 31 live in later words of the map.
	EXPECT_EQ(kvtest::payload<SctpPayload>(build("-m sctp --chunk-types all ASCONF")).chunkmap[6], 0x2u);
}

TEST(Sctp, FlagEntriesOnePerChunkType)
{
	// Letters of one chunk type share its entry, wherever they appear.
	korvan::Rule rule = build("-m sctp --chunk-types only DATA:I,ABORT:T,SHUTDOWN_COMPLETE:t,DATA:u,INIT");
	const SctpPayload &p = kvtest::payload<SctpPayload>(rule);
	// DATA, ABORT and SHUTDOWN_COMPLETE carry letters; INIT has none and gets no entry, so the
	// count is 3.
	EXPECT_EQ(p.flag_count, 3);
	EXPECT_EQ(p.flag_info[0].flag_mask, 0x0C);
	EXPECT_EQ(p.flag_info[0].flag_values, 0x08);
	// Save lists the chunks by type number (DATA 0, INIT 1, ABORT 6, SHUTDOWN_COMPLETE 14) rather
	// than in input order, with each chunk's letters joined together.
	EXPECT_EQ(kvtest::save(rule), " --chunk-types only DATA:Iu,INIT,ABORT:T,SHUTDOWN_COMPLETE:t");
	EXPECT_TRUE(round_trips(rule));
}

TEST(Sctp, FlagLettersRefused)
{
	// INIT has no flag letters at all, so any letter after it is refused, and the message names
	// the type by number.
	expect_refused("-m sctp --chunk-types any INIT:T", "Invalid flags for chunk type 1\n");
	expect_refused("-m sctp --chunk-types any DATA:X", "Invalid flags for chunk type 0\n");
	// '-' marks "no flag here" in the letters, it is not a letter itself.
	expect_refused("-m sctp --chunk-types any DATA:-", "Invalid flags for chunk type 0\n");
	expect_refused("-m sctp --chunk-types any DATA,FOO", "Unknown sctp chunk `FOO'");
	// Lower-case "any" and "all" are accepted elsewhere in this file, although the message spells
	// the words in capitals.
	expect_refused("-m sctp --chunk-types some DATA", "Match type has to be one of \"ALL\", \"ANY\" or \"ONLY\"");
	expect_refused("-m sctp --chunk-types any", "--chunk-types requires two args");
	// The next option word is not taken as the chunk list.
	expect_refused("-m sctp --chunk-types any --dport 80", "--chunk-types requires two args");
	expect_refused("-m sctp --chunk-types any DATA --chunk-types all INIT", "Only one `--chunk-types' allowed");
	expect_refused("-m sctp --sport 1 --sport 2", "Only one `--source-port' allowed");
	expect_refused("-m sctp --dport 9:8", "invalid portrange (min > max)");
}

TEST(Sctp, PresentBitsDecideListing)
{
	// A full port range that was asked for is still listed.
	expect_listing("-m sctp --sport 0:65535", V4, " --sport 0:65535", "sctp sport 0-65535");
	// With no option given, save writes nothing and there is no translation.
	expect_listing("-m sctp", V4, "", std::nullopt);
	expect_listing("-m sctp ! --sport 1:2 --dport 80", V4, " ! --sport 1:2 --dport 80",
		       "sctp sport != 1-2 dport 80");
	// The chunk test has no translation; dropping it would widen the rule.
	expect_listing("-m sctp --dport 80 --chunk-types any DATA", V4, " --dport 80 --chunk-types any DATA",
		       std::nullopt);
	// Here "all" in place of a chunk list selects every type, and print shows it as ALL after the
	// inverted match type.
	korvan::Rule all = build("-m sctp ! --chunk-types only all");
	EXPECT_EQ(kvtest::print(all), " sctp ! only ALL");
	// The numeric form writes chunk types as four hex digits and keeps the flag letters; the list
	// is sorted by type, so INIT follows DATA.
	EXPECT_EQ(kvtest::print(build("-m sctp --chunk-types any INIT,DATA:E"), true), " sctp any 0x0000:E,0x0001");
}

TEST(Sctp, StoredBlobWithOddEntries)
{
	// Value-initialised, so every field not set below is zero.
	SctpPayload p{};
	// Match type 2 prints as "all".
	p.chunk_match_type = 2;
	// Word 1, bit 18 is type 32 + 18 = 50.
	p.chunkmap[1] = 1u << 18; // type 50: no name, no flag letters
	p.chunkmap[0] = 1u;       // DATA
	p.flag_info[0] = {50, 0x01, 0x01};
	p.flag_info[1] = {0, 0x00, 0x80}; // a DATA bit without a letter
	p.flag_count = 40;                // more entries than there are
	p.present = 0x04;
	korvan::Rule rule = kvtest::stored(korvan::Kind::match, "sctp", 0, kvtest::bytes_of(p));
	// Type 50 prints with an empty name. Each chunk whose flags have no letter prints "-". The
	// flag_count of 40 still yields only the entries shown.
	EXPECT_EQ(kvtest::print(rule), " sctp all DATA:-,:-");
	// A match type outside the codes print knows shows the fixed text in place of the word, while
	// the chunk list is printed as before.
	p.chunk_match_type = 3;
	EXPECT_EQ(kvtest::print(kvtest::stored(korvan::Kind::match, "sctp", 0, kvtest::bytes_of(p))),
		  R"( sctpNever reach here\x0a DATA:-,:-)"); // the harness shows the newline escaped
}

// ---- dccp ------------------------------------------------------------------------

struct DccpPayload {
	uint16_t dst_port_min, dst_port_max, src_port_min, src_port_max;
	uint16_t present, invflags, typemask;
	uint8_t option, padding;
};
// 8 bytes of ports, 6 bytes of present, invflags and typemask, then option and padding: 16 bytes.
static_assert(sizeof(DccpPayload) == 16);

TEST(Dccp, InvalidStandsForTypesTenToFifteen)
{
	korvan::Rule rule = build("-m dccp --dccp-types invalid,Data");
	const DccpPayload &p = kvtest::payload<DccpPayload>(rule);
	// DATA is type 2 (bit 0x0004), and "invalid" sets bits 10 through 15 (0xFC00).
	EXPECT_EQ(p.typemask, 0xFC04);
	EXPECT_EQ(p.present, 0x04);
	// By name, the types above 10 collapse into one INVALID; the numeric form lists each bit.
	EXPECT_EQ(kvtest::print(rule), " dccp DATA,INVALID");
	EXPECT_EQ(kvtest::print(rule, true), " dccp 2,10,11,12,13,14,15");
	EXPECT_EQ(kvtest::save(rule), " --dccp-types DATA,INVALID");
	EXPECT_EQ(kvtest::translate(rule), "dccp type {data, 10-15}");
	EXPECT_TRUE(round_trips(rule));

	// A stored mask with only the types above 10 folds into INVALID too.
	DccpPayload stored{};
	stored.present = 0x04;
	// Bit 12 alone.
	stored.typemask = 0x1000;
	EXPECT_EQ(kvtest::translate(kvtest::stored(korvan::Kind::match, "dccp", 0, kvtest::bytes_of(stored))),
		  "dccp type 10-15");
}

TEST(Dccp, PortsOptionAndRefusals)
{
	korvan::Rule rule = build("-m dccp ! --sport 10:20 --dport 5 ! --dccp-option 4");
	const DccpPayload &p = kvtest::payload<DccpPayload>(rule);
	EXPECT_EQ(p.src_port_min, 10);
	EXPECT_EQ(p.src_port_max, 20);
	EXPECT_EQ(p.dst_port_min, 5);
	EXPECT_EQ(p.dst_port_max, 5);
	// 0x0B is sport 0x01, dport 0x02 and option 0x08; invflags 0x09 marks the two negated options,
	// sport and option.
	EXPECT_EQ(p.present, 0x0B);
	EXPECT_EQ(p.invflags, 0x09);
	EXPECT_EQ(p.option, 4);
	EXPECT_EQ(kvtest::translate(rule), std::nullopt); // no option test in the successor language
	EXPECT_TRUE(round_trips(rule));

	expect_refused("-m dccp --dccp-types DATA,BOGUS", "Unknown DCCP type `BOGUS'");
	// An empty list would match no packet and save as an option without argument.
	expect_refused("-m dccp --dccp-types ''", "Unknown DCCP type `'");
	// Only the status is pinned for option 0, not the message.
	EXPECT_EQ(refusal("-m dccp --dccp-option 0").status, KV_PARAMETER_PROBLEM);
}

// ---- icmp and icmp6 ----------------------------------------------------------------

struct IcmpPayload {
	// type, then an inclusive code range, then the inversion bits.
	uint8_t type, code_min, code_max, invflags;
	uint8_t padding[4];
};

TEST(Icmp, NamesPrefixesAndNumbers)
{
	// Names are matched by prefix, and a prefix shared by two names is refused with both names in
	// the message.
	expect_refused("-m icmp --icmp-type echo", "Ambiguous ICMP type `echo': `echo-reply' or `echo-request'?");
	// Both spellings of neighbour are accepted names, so this prefix is ambiguous.
	expect_refused("-m icmp6 --icmpv6-type neighb",
		       "Ambiguous ICMPv6 type `neighb': `neighbour-solicitation' or `neighbor-solicitation'?", V6);
	// The prefix match ignores case; naming a type without a code leaves code_max at 255.
	korvan::Rule echo = build("-m icmp --icmp-type ECHO-REQ");
	const IcmpPayload &req = kvtest::payload<IcmpPayload>(echo);
	EXPECT_EQ(req.type, 8);
	EXPECT_EQ(req.code_max, 255);

	// "3/4" fixes the code, so code_min equals code_max. Print finds the name of this type and
	// code pair, save keeps the numbers, and no translation is given.
	korvan::Rule frag = build("-m icmp --icmp-type 3/4");
	EXPECT_EQ(kvtest::payload<IcmpPayload>(frag).code_min, 4);
	EXPECT_EQ(kvtest::payload<IcmpPayload>(frag).code_max, 4);
	EXPECT_EQ(kvtest::print(frag), " icmp fragmentation-needed");
	EXPECT_EQ(kvtest::print(frag, true), " icmptype 3 code 4");
	EXPECT_EQ(kvtest::save(frag), " --icmp-type 3/4");
	EXPECT_EQ(kvtest::translate(frag), std::nullopt);

	// Types are one byte wide, and trailing characters after the number are refused.
	expect_refused("-m icmp --icmp-type 256", "Invalid ICMP type `256'\n");
	expect_refused("-m icmp --icmp-type 3x", "Invalid ICMP type `3x'\n");
	// An empty code after the slash is refused with empty quotes.
	expect_refused("-m icmp --icmp-type 3/", "Invalid ICMP code `'\n");
	expect_refused("-m icmp6 --icmpv6-type 1/300", "Invalid ICMPv6 code `300'\n", V6);
	expect_refused("-m icmp6 --icmpv6-type nosuch", "Invalid ICMPv6 type `nosuch'\n", V6);
}

TEST(Icmp, AnyTypeAndTranslations)
{
	// "any" is saved as the word and translates to a bare protocol test.
	korvan::Rule any = build("-m icmp --icmp-type any");
	EXPECT_EQ(kvtest::save(any), " --icmp-type any");
	EXPECT_EQ(kvtest::translate(any), "ip protocol icmp");
	// "Not any type" matches nothing; "ip protocol icmp" would match all of it.
	EXPECT_EQ(kvtest::translate(build("-m icmp ! --icmp-type any")), std::nullopt);

	// An inverted type that has a name translates to "!=" with that name.
	EXPECT_EQ(kvtest::translate(build("-m icmp ! --icmp-type 11")), "icmp type != time-exceeded");
	// Type 7 has no translation, so the whole rule gets none.
	EXPECT_EQ(kvtest::translate(build("-m icmp --icmp-type 7")), std::nullopt);
	EXPECT_EQ(kvtest::translate(build("-m icmp6 --icmpv6-type neighbor-advertisement", V6)),
		  "icmpv6 type nd-neighbor-advert");
	// "pong" is accepted as another name for echo-reply.
	EXPECT_EQ(kvtest::translate(build("-m icmp6 --icmpv6-type pong", V6)), "icmpv6 type echo-reply");
	// The IPv6 listing uses the ipv6-icmp protocol name and writes "!" directly against the type
	// name.
	EXPECT_EQ(kvtest::print(build("-m icmp6 ! --icmpv6-type 2", V6)), " ipv6-icmp !packet-too-big");

	// invflags 0x03: bit 0x01 prints as "!", and the leftover 0x02 is reported as unknown; a code
	// range with no name prints as "codes 3-9".
	IcmpPayload odd{7, 3, 9, 0x03, {}};
	korvan::Rule stored = kvtest::stored(korvan::Kind::match, "icmp", 0, kvtest::bytes_of(odd));
	EXPECT_EQ(kvtest::print(stored), " icmp !type 7 codes 3-9 Unknown invflags: 0x2");
}

// ---- ah and ecn ----------------------------------------------------------------------

struct Ah6Payload {
	uint32_t spi_min, spi_max, hdr_len;
	uint8_t hdr_res, invflags;
	uint8_t padding[2];
};

TEST(Ah, SpiRangesAndLength)
{
	// A single SPI fills both ends of the range.
	korvan::Rule single = build("-m ah --ahspi 7", V6);
	const Ah6Payload &one = kvtest::payload<Ah6Payload>(single);
	EXPECT_EQ(one.spi_min, 7u);
	EXPECT_EQ(one.spi_max, 7u);
	// An un-negated full SPI range is not saved. The IPv6 translation still names the protocol,
	// while IPv4 translates to the empty string, not to nullopt.
	expect_listing("-m ah --ahspi 0:4294967295", V6, "", "meta l4proto ah");
	expect_listing("-m ah --ahspi 0:4294967295", V4, "", "");
	// An inverted full range matches nothing: it must survive save.
	expect_listing("-m ah ! --ahspi 0:4294967295", V4, " ! --ahspi 0:4294967295", "ah spi != 0-4294967295");
	// Save puts --ahlen before --ahres whatever the input order, and the reserved flag translates
	// as "reserved 1".
	expect_listing("-m ah --ahres ! --ahlen 0", V6, " ! --ahlen 0 --ahres", "ah hdrlength != 0 ah reserved 1");
	// Print writes its fields glued together, with no blank between them.
	EXPECT_EQ(kvtest::print(build("-m ah ! --ahspi 3:4 --ahlen 8", V6)), " ah spis:!3:4length:8");
	EXPECT_EQ(refusal("-m ah --ahlen 4", V4).status, KV_PARAMETER_PROBLEM); // no length in IPv4
}

TEST(Ecn, OptionsAndCodepoints)
{
	// The ecn match needs at least one of its options.
	expect_refused("-m ecn", "ECN match: some option required");
	// The IP codepoint is refused above 3.
	EXPECT_EQ(refusal("-m ecn --ecn-ip-ect 4").status, KV_PARAMETER_PROBLEM);
	// Save writes the tcp option before the IP one.
	expect_listing("-m ecn --ecn-ip-ect 1 ! --ecn-tcp-ece", V4, " ! --ecn-tcp-ece --ecn-ip-ect 1",
		       "tcp flags != ecn ip ecn ect1");
	// Byte 2 holds 7, a codepoint the parse would refuse; print shows it as stored, and translate
	// declines.
	uint8_t odd[8] = {0x01, 0, 7};
	korvan::Rule stored = kvtest::stored(korvan::Kind::match, "ecn", 0, std::vector<unsigned char>(odd, odd + 8));
	EXPECT_EQ(kvtest::print(stored), " ECN match ECT=7");
	EXPECT_EQ(kvtest::translate(stored), std::nullopt);
}

// ---- rt --------------------------------------------------------------------------

std::string address_list(int count)
{
	// Builds the addresses 2001:db8::1 up to 2001:db8::count, joined by commas.
	std::string list;
	for (int i = 1; i <= count; ++i)
		list += (i > 1 ? "," : "") + std::string("2001:db8::") + std::to_string(i);
	return list;
}

TEST(Rt, TypeZeroOptionsNeedPlainTypeZero)
{
	// Each type-0 option needs an un-negated "--rt-type 0" earlier on the line; a negated type 0
	// or any other type is refused the same way.
	expect_refused("-m rt --rt-0-res", "`--rt-type 0' required before `--rt-0-res'", V6);
	expect_refused("-m rt ! --rt-type 0 --rt-0-addrs ::1", "`--rt-type 0' required before `--rt-0-addrs'", V6);
	expect_refused("-m rt --rt-type 2 --rt-0-res", "`--rt-type 0' required before `--rt-0-res'", V6);
	// --rt-0-not-strict also needs an address list before it.
	expect_refused("-m rt --rt-type 0 --rt-0-not-strict", "`--rt-0-addr ...' required before `--rt-0-not-strict'",
		       V6);
	expect_refused("-m rt --rt-type 0 --rt-0-addrs ::1,nohost", "bad address: nohost", V6);
	// An empty list fails on its one empty address.
	expect_refused("-m rt --rt-type 0 --rt-0-addrs ''", "bad address: ", V6);

	korvan::Rule sixteen = build("-m rt --rt-type 0 --rt-0-addrs " + address_list(16), V6);
	// Byte 276 of the 280-byte payload holds the address count, 16 at the limit.
	EXPECT_EQ(kvtest::payload<unsigned char[280]>(sixteen)[276], 16);
	EXPECT_TRUE(round_trips(sixteen));
	// A 17th address is over the limit.
	expect_refused("-m rt --rt-type 0 --rt-0-addrs " + address_list(17), "too many addresses specified", V6);
}

TEST(Rt, Listing)
{
	expect_listing("-m rt --rt-segsleft 5", V6, " --rt-segsleft 5", "rt seg-left 5");
	// A negated full range matches nothing, so save and translate must both keep it.
	expect_listing("-m rt ! --rt-segsleft 0:4294967295", V6, " ! --rt-segsleft 0:4294967295",
		       "rt seg-left != 0-4294967295");
	// --rt-0-res has no translation.
	expect_listing("-m rt --rt-type 0 --rt-0-res", V6, " --rt-type 0 --rt-0-res", std::nullopt);
	// Print puts the length before the type-0 fields, whatever their order on the line.
	EXPECT_EQ(kvtest::print(build("-m rt --rt-type 0 --rt-0-addrs ::1,::2 --rt-0-not-strict ! --rt-len 3", V6)),
		  " rt type:0 length:!3 0-addrs ::1,::2 0-not-strict");
}

// ---- hbh and dst -------------------------------------------------------------------

struct OptsPayload {
	uint32_t hdr_len;
	uint8_t present, invflags;
	uint16_t opts[16];
	uint8_t opt_count, padding;
};
// 4 + 2 + 32 + 2 bytes.
static_assert(sizeof(OptsPayload) == 40);

// Builds "1,2,...,count" with last_suffix appended to the last entry only.
std::string option_types(int count, const std::string &last_suffix = "")
{
	std::string list;
	for (int i = 1; i <= count; ++i)
		list += (i > 1 ? "," : "") + std::to_string(i);
	return list + last_suffix;
}

TEST(OptionHeaders, ListEntries)
{
	// Numbers follow C prefixes: 0x10 is 16 and 010 is 8. Each entry is type << 8 | length, and an
	// entry with no length stores 0xFF there (1 gives 0x01FF, 16:4 gives 0x1004).
	korvan::Rule rule = build("-m hbh --hbh-opts 1,0x10:4,010", V6);
	const OptsPayload &p = kvtest::payload<OptsPayload>(rule);
	EXPECT_EQ(p.opt_count, 3);
	EXPECT_EQ(p.opts[0], 0x01FF);
	EXPECT_EQ(p.opts[1], 0x1004);
	EXPECT_EQ(p.opts[2], 0x08FF);
	// 0x02 is the options bit alone.
	EXPECT_EQ(p.present, 0x02);
	// Save writes the types in decimal.
	EXPECT_EQ(kvtest::save(rule), " --hbh-opts 1,16:4,8");

	// Sixteen entries fit, also when the last one carries a length.
	korvan::Rule full = build("-m dst --dst-opts " + option_types(16, ":2"), V6);
	EXPECT_EQ(kvtest::payload<OptsPayload>(full).opt_count, 16);
	// Entry 16 with length 2 is 0x1002.
	EXPECT_EQ(kvtest::payload<OptsPayload>(full).opts[15], 0x1002);
	EXPECT_TRUE(round_trips(full));
	// A 17th entry is refused with the same message as rt's address list.
	expect_refused("-m hbh --hbh-opts " + option_types(17), "too many addresses specified", V6);
}

TEST(OptionHeaders, BadNumbers)
{
	// Type 0 cannot take a length; hbh and dst word the refusal differently.
	expect_refused("-m hbh --hbh-opts 0:2", "PAD0 has not got length", V6);
	expect_refused("-m dst --dst-opts 0:2", "PAD0 hasn't got length", V6);
	// An empty length and a non-number are refused, with the match's name in the message.
	expect_refused("-m hbh --hbh-opts 1:", "hbh: no valid digits in length `'", V6);
	expect_refused("-m dst --dst-opts 1,x", "dst: no valid digits in opt `x'", V6);
	expect_refused("-m hbh --hbh-opts 1:2x", "hbh: error parsing length `2x'", V6);
	// A number wider than the 8 bits of an entry would name another option.
	expect_refused("-m hbh --hbh-opts 257", "opt `257' specified too big: would overflow", V6);
	// A negative length is refused as an overflow.
	expect_refused("-m dst --dst-opts 1:-1", "length `-1' specified too big: would overflow", V6);
	expect_refused("-m hbh --hbh-opts 99999999999999999999999",
		       "opt `99999999999999999999999' specified too big: would overflow", V6);
}

TEST(OptionHeaders, ListingForms)
{
	expect_listing("-m hbh ! --hbh-len 4", V6, " ! --hbh-len 4", "hbh hdrlength != 4");
	// The option list has no translation, so a rule holding it gets none, although the length
	// alone translates.
	expect_listing("-m hbh --hbh-len 4 --hbh-opts 5", V6, " --hbh-len 4 --hbh-opts 5", std::nullopt);
	expect_listing("-m hbh", V6, "", std::nullopt);
	korvan::Rule dst = build("-m dst --dst-len 8", V6);
	// A dst save ends with a blank, and dst has no translation even for the length.
	EXPECT_EQ(kvtest::save(dst), " --dst-len 8 ");
	EXPECT_EQ(kvtest::print(build("-m dst ! --dst-len 1 --dst-opts 2:3,4", V6)), " dst length:!1 opts 2:3,4 ");
	EXPECT_EQ(kvtest::translate(dst), std::nullopt);
}

// ---- frag ----------------------------------------------------------------------------

TEST(Frag, IdsFlagsAndLength)
{
	// Each flag translates to its own field test, and --fragfirst becomes frag-off 0.
	expect_listing("-m frag --fragid 9 --fragres --fragfirst --fragmore", V6,
		       " --fragid 9 --fragres --fragfirst --fragmore",
		       "frag id 9 frag reserved 1 frag frag-off 0 frag more-fragments 1");
	expect_listing("-m frag ! --fragid 0:4294967295", V6, " ! --fragid 0:4294967295", "frag id != 0-4294967295");
	// The successor language cannot test the length: no translation rather
	// than one that matches more packets.
	expect_listing("-m frag --fraglen 8 --fraglast", V6, " --fraglen 8 --fraglast", std::nullopt);
	// Print leaves two blanks before the length.
	EXPECT_EQ(kvtest::print(build("-m frag ! --fraglen 8", V6)), " frag  length:!8");
	// --fraglast and --fragmore together are refused.
	EXPECT_EQ(refusal("-m frag --fraglast --fragmore", V6).status, KV_PARAMETER_PROBLEM);
}

// ---- ipv6header and mh -----------------------------------------------------------------

TEST(Ipv6Header, Names)
{
	korvan::Rule rule = build("-m ipv6header ! --header 60,hop,prot --soft", V6);
	const auto &p = kvtest::payload<uint8_t[8]>(rule);
	// The three names set three bits of byte 0 (0xC1).
	EXPECT_EQ(p[0], 0xC1);
	EXPECT_EQ(p[1], 0xFF);
	EXPECT_EQ(p[2], 0xFF);
	EXPECT_TRUE(round_trips(rule));
	// The numeric print shows the header bits in hex, with "!" for the negation and "soft" after
	// them.
	EXPECT_EQ(kvtest::print(rule, true), " ipv6header flags:!0xC1 soft");
	// Names must match case exactly ("hop" is accepted, "Hop" is not), and a bare number such as 6
	// is refused.
	expect_refused("-m ipv6header --header Hop", "unknown header `Hop' specified", V6);
	expect_refused("-m ipv6header --header 6", "unknown header `6' specified", V6);
	// An empty list fails with a different message.
	expect_refused("-m ipv6header --header ''", "kv6_ipv6header: cannot parse header names", V6);
}

TEST(Mh, TypeNames)
{
	korvan::Rule home_test = build("-m mh --mh-type home-test", V6);
	const auto &exact = kvtest::payload<uint8_t[8]>(home_test);
	// A full name gives the range 3..3.
	EXPECT_EQ(exact[0], 3);
	EXPECT_EQ(exact[1], 3);
	korvan::Rule home = build("-m mh --mh-type HOME", V6);
	const auto &prefix = kvtest::payload<uint8_t[8]>(home);
	// "HOME" is a prefix in any case, and it takes the first type it matches, type 1.
	EXPECT_EQ(prefix[0], 1);
	korvan::Rule open_range = build("-m mh --mh-type ba:", V6);
	const auto &range = kvtest::payload<uint8_t[8]>(open_range);
	// A missing upper bound opens the range to 255.
	EXPECT_EQ(range[0], 6);
	EXPECT_EQ(range[1], 255);
	// bu is type 5 and brr is type 0, so the range is reversed and refused.
	expect_refused("-m mh --mh-type bu:brr", "Invalid MH type range (min > max)", V6);
	expect_refused("-m mh --mh-type 256", "Invalid MH type `256'\n", V6);
	expect_refused("-m mh --mh-type ''", "Invalid MH type `'\n", V6);

	// The negated full range must be kept, since it matches nothing.
	expect_listing("-m mh ! --mh-type 0:255", V6, " ! --mh-type 0:255", "mh type != 0-255");
	// A bare ":" is the full range: it is not saved and translates to the empty string.
	expect_listing("-m mh --mh-type :", V6, "", "");
	// Type 7 prints by name; the upper end stays a number.
	EXPECT_EQ(kvtest::print(build("-m mh ! --mh-type 7:9", V6)), " mh !binding-error:9");
}

} // namespace
