// connlabel match with a label file of the test's own (never the machine's):
// numbers and names in, names or numbers out, and the order of the
// translation's pieces.
#include "plugin_harness.hpp"

#include "lantor/conntrack.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using kvtest::build;
using kvtest::refusal;

struct ConnlabelPayload {
	uint16_t bit;
	uint16_t options;
	uint8_t padding[4];
};

// Installed before the plug-in reads its map (on first need, once).  Each
// test process writes a file of its own: ctest runs the cases of this
// program as parallel processes, and one must not rewrite the file while
// another reads it.
struct LabelFile {
	const std::string path = KV_CONNLABEL_TEST_DIR "/connlabel-" + std::to_string(getpid()) + ".conf";
	LabelFile()
	{
		std::filesystem::create_directories(KV_CONNLABEL_TEST_DIR);
		std::ofstream(path, std::ios::trunc) << "# labels of the connlabel tests\n"
							"1 vpn\n"
							"3 quarantine\n"
							"3 isolated\n"
							"127 last\n";
		setenv(LTCT_LABEL_FILE_ENV, path.c_str(), 1);
	}
	~LabelFile() { std::remove(path.c_str()); }
};
const LabelFile label_file;

const ConnlabelPayload &label(const korvan::Rule &rule) { return kvtest::payload<ConnlabelPayload>(rule); }

TEST(ConnlabelMatch, NumbersAreReadWithoutTheLabelFile)
{
	const std::pair<const char *, uint16_t> numbers[] = {
		{"5", 5}, {"0x10", 16}, {"010", 8}, {"70000", 4464}, {"2147483647", 0xffff},
	};
	for (const auto &[text, bit] : numbers)
		EXPECT_EQ(label(build(std::string("-m connlabel --label ") + text)).bit, bit) << text;

	// Negative as a signed 32-bit number: taken as a name, and none names it.
	for (const char *name : {"-1", "4294967295", "5x", "nope"}) {
		kvtest::Fatal f = refusal(std::string("-m connlabel --label ") + name);
		EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM);
		EXPECT_EQ(f.what(), std::string("label '") + name + "' not found or invalid value");
	}
	EXPECT_EQ(refusal("-m connlabel --label ''").status, KV_PARAMETER_PROBLEM);
	EXPECT_EQ(refusal("-m connlabel --set").status, KV_PARAMETER_PROBLEM);
}

TEST(ConnlabelMatch, NamesComeFromTheLabelFile)
{
	korvan::Rule rule = build("-m connlabel --label isolated");
	EXPECT_EQ(label(rule).bit, 3);
	EXPECT_EQ(label(rule).options, 0);
	EXPECT_EQ(kvtest::print(rule), " connlabel 'quarantine'"); // a bit's first name
	EXPECT_EQ(kvtest::print(rule, true), " connlabel 3");
	EXPECT_EQ(kvtest::save(rule), " --label \"quarantine\"");
	EXPECT_EQ(kvtest::translate(rule), "ct label quarantine");

	// A bit without a name is saved as a quoted number and reads back.
	korvan::Rule unnamed = build("-m connlabel --label 9");
	EXPECT_EQ(kvtest::print(unnamed), " connlabel 9");
	EXPECT_EQ(kvtest::save(unnamed), " --label \"9\"");
	EXPECT_EQ(label(build("-m connlabel --label \"9\"")).bit, 9);
	EXPECT_EQ(kvtest::translate(unnamed), "ct label 9");
}

// The compare size is 0, so the round trip is checked on the payload itself.
TEST(ConnlabelMatch, SetAndNegationReadBack)
{
	korvan::Rule rule = build("-m connlabel ! --label vpn --set");
	EXPECT_EQ(label(rule).bit, 1);
	EXPECT_EQ(label(rule).options, 0x0003);
	EXPECT_EQ(kvtest::print(rule), " connlabel ! 'vpn' set");
	EXPECT_EQ(kvtest::save(rule), " ! --label \"vpn\" --set");
	EXPECT_EQ(kvtest::translate(rule), "ct label set vpn ct label and vpn != vpn");

	korvan::Rule again = build("-m connlabel" + kvtest::save(rule));
	EXPECT_EQ(std::memcmp(&label(again), &label(rule), sizeof(ConnlabelPayload)), 0);
	korvan::Rule last = build("-m connlabel --set --label last");
	EXPECT_EQ(label(last).bit, 127);
	EXPECT_EQ(kvtest::save(last), " --label \"last\" --set");
}

} // namespace
