// REJECT, SYNPROXY and TCPOPTSTRIP: the reject table's prefix matching, the
// SYNPROXY option bits and value widths, and the TCPOPTSTRIP kind set.
#include "plugin_harness.hpp"

namespace {

using kvtest::build;
using kvtest::refusal;

void expect_refusal(const std::string &rule, const std::string &message)
{
	kvtest::Fatal f = refusal(rule);
	EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << rule;
	EXPECT_EQ(f.what(), message) << rule;
}

// ---- REJECT ---------------------------------------------------------------------

uint32_t reject_type(const std::string &word)
{
	// The first four bytes of the REJECT payload hold the chosen slot, so this returns the slot
	// that the word selected.
	return kvtest::payload<uint32_t>(build("-j REJECT --reject-with " + word));
}

// The first slot whose name, or else alias, starts with the word wins.
TEST(Reject, LeadingPartsOfNamesAndAliases)
{
	// Matching ignores case ("ICMP-HOST-P" gives 6, "TCP-RESET" gives 7). Earlier slots win:
	// "icmp" stops at slot 0, "icmp-h" passes slot 0 and lands on 1, and "p" takes slot 2 even
	// though slot 3's "port" also starts with p.
	const std::pair<const char *, uint32_t> cases[] = {
		{"icmp", 0},
		{"icmp-h", 1},
		{"ICMP-HOST-P", 6},
		{"net-unreach", 0},
		{"n", 0},
		{"h", 1},
		{"p", 2},
		{"port", 3},
		{"net-p", 5},
		{"tcp-rst", 7},
		{"TCP-RESET", 7},
		{"tcp-r", 7},
		{"t", 7},
		{"a", 8},
		{"admin-prohib", 8},
		{"icmp-admin-prohibited", 8},
	};
	for (const auto &[word, slot] : cases)
		EXPECT_EQ(reject_type(word), slot) << word;
	// Without --reject-with the payload holds slot 3, port unreachable.
	EXPECT_EQ(kvtest::payload<uint32_t>(build("-j REJECT")), 3u);

	// A word longer than every name, or one that starts no name or alias, is refused, and the
	// message quotes the word as given.
	for (const char *word : {"icmp-port-unreachablex", "x", "icmp-echo", "echo-reply", "e"})
		expect_refusal(std::string("-j REJECT --reject-with ") + word,
			       std::string("unknown reject type \"") + word + "\"");
	// An empty word would otherwise select the first slot.
	expect_refusal("-j REJECT --reject-with ''", "unknown reject type \"\"");
}

TEST(Reject, ListingsOfEveryType)
{
	// The null entry keeps each array index equal to its slot, because slot 4 has no name and is
	// skipped below.
	const char *const names[] = {"icmp-net-unreachable",
				     "icmp-host-unreachable",
				     "icmp-proto-unreachable",
				     "icmp-port-unreachable",
				     nullptr,
				     "icmp-net-prohibited",
				     "icmp-host-prohibited",
				     "tcp-reset",
				     "icmp-admin-prohibited"};
	for (const char *name : names) {
		if (name == nullptr)
			continue;
		korvan::Rule rule = build(std::string("-j REJECT --reject-with ") + name);
		// Printing always uses the full name, whatever word was parsed, and the rule has to
		// survive a save and reparse.
		EXPECT_EQ(kvtest::print(rule), std::string(" reject-with ") + name);
		EXPECT_TRUE(kvtest::round_trips(rule)) << name;
	}
	// Slot 2 translates with the spelling "prot-unreachable". Port unreachable is the default, so
	// it translates to a bare "reject".
	EXPECT_EQ(kvtest::translate(build("-j REJECT --reject-with proto-unreach")),
		  "reject with icmp type prot-unreachable");
	EXPECT_EQ(kvtest::translate(build("-j REJECT --reject-with tcp-reset")), "reject with tcp reset");
	EXPECT_EQ(kvtest::translate(build("-j REJECT --reject-with port-unreach")), "reject");
}

// Types no parse writes list as their number and do not translate.
TEST(Reject, StoredTypesWithoutName)
{
	for (uint32_t slot : {4u, 9u, 0xffffffffu}) {
		// The type is copied into the first four bytes of an eight-byte payload in host byte
		// order. stored() builds the rule without parsing, so it can hold values that no parse
		// writes.
		std::vector<unsigned char> payload(8, 0);
		std::memcpy(payload.data(), &slot, 4);
		korvan::Rule rule = kvtest::stored(korvan::Kind::target, "REJECT", 0, payload);
		EXPECT_EQ(kvtest::print(rule), " reject-with " + std::to_string(slot));
		EXPECT_EQ(kvtest::save(rule), " --reject-with " + std::to_string(slot));
		EXPECT_EQ(kvtest::translate(rule), std::nullopt);
	}
}

// ---- SYNPROXY -------------------------------------------------------------------

struct Synproxy {
	// Matches the eight-byte SYNPROXY payload: a bit set of the options given, then the window
	// scale and the MSS, then padding.
	uint8_t options, wscale;
	uint16_t mss;
	uint8_t padding[4];
};

TEST(Synproxy, OptionBitsAndOrder)
{
	korvan::Rule rule = build("-j SYNPROXY --ecn --mss 1460 --wscale 7 --timestamp --sack-perm");
	const Synproxy &p = kvtest::payload<Synproxy>(rule);
	// The five flags fill the low five bits, 0x1f.
	EXPECT_EQ(p.options, 0x1f);
	EXPECT_EQ(p.wscale, 7);
	EXPECT_EQ(p.mss, 1460);
	// Saving, printing and translating all use one fixed order: sack-perm, timestamp, wscale, mss,
	// ecn. The order given on the command line does not matter.
	EXPECT_EQ(kvtest::save(rule), " --sack-perm --timestamp --wscale 7 --mss 1460 --ecn");
	EXPECT_EQ(kvtest::print(rule), " SYNPROXY sack-perm timestamp wscale 7 mss 1460 ecn ");
	EXPECT_EQ(kvtest::translate(rule), "synproxy sack-perm timestamp wscale 7 mss 1460 ecn ");

	// --wscale sets 0x02 and --mss sets 0x01 even when the value is zero, so the bit, not the
	// value, marks the option as given.
	EXPECT_EQ(kvtest::payload<Synproxy>(build("-j SYNPROXY --wscale 0")).options, 0x02);
	EXPECT_EQ(kvtest::payload<Synproxy>(build("-j SYNPROXY --mss 0")).options, 0x01);
	EXPECT_EQ(kvtest::save(build("-j SYNPROXY")), "");
}

// Values wider than their fields are refused rather than cut.
TEST(Synproxy, ValuesFitTheirFields)
{
	// 255 and 65535 are the largest values that fit the uint8_t and uint16_t fields.
	korvan::Rule widest = build("-j SYNPROXY --wscale 255 --mss 65535");
	EXPECT_EQ(kvtest::payload<Synproxy>(widest).wscale, 255);
	EXPECT_EQ(kvtest::payload<Synproxy>(widest).mss, 65535);
	EXPECT_TRUE(kvtest::round_trips(widest));
	// The message for an out-of-range value ends with a newline.
	expect_refusal("-j SYNPROXY --wscale 300",
		       "SYNPROXY: Value \"300\" for option \"--wscale\" is out of range (0-255)\n");
	expect_refusal("-j SYNPROXY --mss 65536",
		       "SYNPROXY: Value \"65536\" for option \"--mss\" is out of range (0-65535)\n");
}

// ---- TCPOPTSTRIP ------------------------------------------------------------------

struct Strip {
	// Each of the 256 bits stands for one TCP option kind: kind k is bit k % 32 of word k / 32.
	uint32_t bitmap[8];
};

TEST(Tcpoptstrip, EveryStrippableKind)
{
	std::string list;
	// Starts at kind 2, because kinds 0 and 1 are refused.
	for (unsigned int kind = 2; kind < 256; ++kind)
		list += (list.empty() ? "" : ",") + std::to_string(kind);
	korvan::Rule rule = build("-j TCPOPTSTRIP --strip-options " + list);
	const Strip &p = kvtest::payload<Strip>(rule);
	// 0xfffffffc leaves only bits 0 and 1 clear, for the two kinds that cannot be stripped.
	EXPECT_EQ(p.bitmap[0], 0xfffffffcu);
	for (unsigned int word = 1; word < 8; ++word)
		EXPECT_EQ(p.bitmap[word], 0xffffffffu);
	EXPECT_EQ(kvtest::save(rule), " --strip-options " + list);
	EXPECT_TRUE(kvtest::round_trips(rule));
}

TEST(Tcpoptstrip, NamesAndNumbers)
{
	korvan::Rule rule = build("-j TCPOPTSTRIP --strip-options md5,timestamp,sack,sack-permitted,mss,wscale,0x80");
	// Per these bits, the names stand for kinds 2, 3, 4, 5, 8 and 19. Hex is accepted: 0x80 is
	// kind 128, which is bit 0 of word 4.
	EXPECT_EQ(kvtest::payload<Strip>(rule).bitmap[0],
		  (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 8) | (1u << 19));
	EXPECT_EQ(kvtest::payload<Strip>(rule).bitmap[4], 1u);
	// Printing lists the kinds in ascending order and uses names where they exist. The true
	// argument prints bare numbers instead.
	EXPECT_EQ(kvtest::print(rule), " TCPOPTSTRIP options mss,wscale,sack-permitted,sack,timestamp,md5,128");
	EXPECT_EQ(kvtest::print(rule, true), " TCPOPTSTRIP options 2,3,4,5,8,19,128");
	EXPECT_EQ(kvtest::save(rule), " --strip-options 2,3,4,5,8,19,128");

	// Names match only in lower case. Empty items, values above 255 and trailing junk are all
	// refused.
	expect_refusal("-j TCPOPTSTRIP --strip-options MSS", "Bad TCP option value \"MSS\"");
	expect_refusal("-j TCPOPTSTRIP --strip-options mss,,sack", "Bad TCP option value \"\"");
	expect_refusal("-j TCPOPTSTRIP --strip-options ''", "Bad TCP option value \"\"");
	expect_refusal("-j TCPOPTSTRIP --strip-options 256", "Bad TCP option value \"256\"");
	expect_refusal("-j TCPOPTSTRIP --strip-options 5x", "Bad TCP option value \"5x\"");
	expect_refusal("-j TCPOPTSTRIP --strip-options 0", "Option value may not be 0 or 1");
	// Duplicates are caught across both spellings: a name after its number, or a number after its
	// name.
	expect_refusal("-j TCPOPTSTRIP --strip-options mss,2", "Option \"2\" already specified");
	expect_refusal("-j TCPOPTSTRIP --strip-options 19,md5", "Option \"md5\" already specified");
}

// The list is the host's text: the parse splits a copy of it.
TEST(Tcpoptstrip, LeavesTheArgumentTextAlone)
{
	// Calls the parse callback directly instead of going through build(), so the test can watch
	// the argument buffer.
	kvtest::loader(KV_FAMILY_IPV4).require(korvan::Kind::target, "TCPOPTSTRIP");
	const korvan::Record *record = korvan::find_record(korvan::Kind::target, "TCPOPTSTRIP", KV_FAMILY_IPV4);
	ASSERT_NE(record, nullptr);
	korvan::BlobPtr blob = korvan::create_blob(*record);
	kv_blob *raw = blob.get();
	// A writable array, so that a parse which split the list in place would leave its mark here.
	char text[] = "mss,sack,19";
	kv_option_call call{};
	call.arg = text;
	call.extension_name = record->name;
	call.entry = &record->options[0];
	call.payload = KV_BLOB_PAYLOAD(raw);
	call.blob = &raw;
	record->parse(&call);
	EXPECT_STREQ(text, "mss,sack,19");
	EXPECT_EQ(static_cast<const Strip *>(call.payload)->bitmap[0], (1u << 2) | (1u << 5) | (1u << 19));
}

// Without options nothing is stripped, and the saved rule says so by
// leaving the option out.
TEST(Tcpoptstrip, EmptySetSavesWithoutTheOption)
{
	korvan::Rule rule = build("-j TCPOPTSTRIP");
	// Print keeps the "options " label even when the list is empty, but save leaves the option out
	// altogether.
	EXPECT_EQ(kvtest::print(rule), " TCPOPTSTRIP options ");
	EXPECT_EQ(kvtest::save(rule), "");
	EXPECT_TRUE(kvtest::round_trips(rule));
}

} // namespace
