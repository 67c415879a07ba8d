// LOG target (IPv4 and IPv6): level names in print and translation, flag
// translation, prefix quoting, and payloads read back from the kernel.
#include "plugin_harness.hpp"

namespace {

using kvtest::build;

struct LogPayload {
	uint8_t level;
	uint8_t flags;
	char prefix[30];
};

TEST(LogTarget, LevelsInPrintSaveAndTranslation)
{
	for (uint16_t family : {KV_FAMILY_IPV4, KV_FAMILY_IPV6}) {
		korvan::Rule bare = build("-j LOG", family);
		EXPECT_EQ(kvtest::print(bare), " LOG level warning");
		EXPECT_EQ(kvtest::save(bare), "");
		EXPECT_EQ(kvtest::translate(bare), "log");
	}
	struct Case {
		const char *level, *print, *save, *translate;
	} cases[] = {
		{"0", " LOG level emerg", " --log-level 0", "log level emerg"}, // never "panic"
		{"error", " LOG level error", " --log-level 3", "log level err"},
		{"warning", " LOG level warning", "", "log"}, // cannot be told from the default
		{"7", " LOG level debug", " --log-level 7", "log level debug"},
	};
	for (const Case &c : cases) {
		korvan::Rule rule = build(std::string("-j LOG --log-level ") + c.level);
		EXPECT_EQ(kvtest::print(rule), c.print) << c.level;
		EXPECT_EQ(kvtest::save(rule), c.save) << c.level;
		EXPECT_EQ(kvtest::translate(rule), c.translate) << c.level;
	}
	korvan::Rule flags = build("-j LOG --log-tcp-sequence --log-tcp-options");
	EXPECT_EQ(kvtest::print(flags, true), " LOG flags 3 level 4");
	EXPECT_EQ(kvtest::print(flags), " LOG level warning tcp-sequence tcp-options");
}

TEST(LogTarget, FlagTranslation)
{
	struct Case {
		const char *options, *translation;
	} cases[] = {
		{"--log-tcp-sequence --log-tcp-options --log-ip-options --log-uid --log-macdecode", "log flags all"},
		{"--log-tcp-sequence --log-tcp-options", "log flags tcp sequence,options"},
		{"--log-tcp-options", "log flags tcp options"},
		{"--log-tcp-sequence --log-ip-options --log-uid --log-macdecode",
		 "log flags tcp sequence flags ip options flags skuid flags ether"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(kvtest::translate(build(std::string("-j LOG ") + c.options)), c.translation) << c.options;
}

TEST(LogTarget, PrefixQuoting)
{
	korvan::Rule rule = build(R"(-j LOG --log-prefix "say \"hi\" \\o/" --log-level 1)");
	EXPECT_EQ(kvtest::save(rule), R"( --log-prefix "say \"hi\" \\o/" --log-level 1)");
	EXPECT_TRUE(kvtest::round_trips(rule));

	korvan::Rule plain = build("-j LOG --log-prefix IN:", KV_FAMILY_IPV6);
	EXPECT_EQ(kvtest::print(plain), R"( LOG level warning prefix "IN:")");
	EXPECT_EQ(kvtest::translate(plain), R"(log prefix "IN:")");
	EXPECT_EQ(kvtest::translate(plain, true), R"(log prefix \"IN:\")");

	// Escaped, the prefix's own quotes need a backslash too, or they would
	// end the double-quoted context the text is meant for.
	korvan::Rule quoted = build(R"(-j LOG --log-prefix 'a "b"')");
	EXPECT_EQ(kvtest::translate(quoted, true), R"(log prefix \"a \"b\"\")");
	EXPECT_EQ(kvtest::translate(quoted), R"(log prefix "a "b"")");

	kvtest::Fatal newline = kvtest::refusal("-j LOG --log-prefix \"a\nb\"");
	EXPECT_EQ(newline.status, KV_PARAMETER_PROBLEM);
	EXPECT_STREQ(newline.what(), "Newlines not allowed in --log-prefix");
}

TEST(LogTarget, StoredPayloadsWithUnusualContents)
{
	// Unknown flag bits are reported by print and dropped by save; level 9 has no name.
	LogPayload odd{};
	odd.level = 9;
	odd.flags = 0x10 | 0x40 | 0x01;
	korvan::Rule rule = kvtest::stored(korvan::Kind::target, "LOG", 0, kvtest::bytes_of(odd));
	EXPECT_EQ(kvtest::print(rule), " LOG UNKNOWN level 9 tcp-sequence unknown-flags");
	EXPECT_EQ(kvtest::save(rule), " --log-level 9 --log-tcp-sequence");
	EXPECT_EQ(kvtest::translate(rule), "log flags tcp sequence");

	// A prefix filling all 30 bytes has no terminating zero: never read past it.
	LogPayload full{};
	full.level = 4;
	std::memset(full.prefix, 'x', sizeof full.prefix);
	korvan::Rule unterminated = kvtest::stored(korvan::Kind::target, "LOG", 0, kvtest::bytes_of(full));
	const std::string thirty(30, 'x');
	EXPECT_EQ(kvtest::print(unterminated), " LOG level warning prefix \"" + thirty + "\"");
	EXPECT_EQ(kvtest::save(unterminated), " --log-prefix \"" + thirty + "\"");
	EXPECT_EQ(kvtest::translate(unterminated), "log prefix \"" + thirty + "\"");
}

} // namespace
