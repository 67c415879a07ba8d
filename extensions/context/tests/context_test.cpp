// owner, cgroup and socket matches: user and group lookups with numeric
// fallbacks and ranges, the supplementary-groups ordering rule, revision
// differences, and what each form writes.
#include "plugin_harness.hpp"

#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

using kvtest::build;
using kvtest::refusal;

struct OwnerV0 {
	uint32_t uid, gid, pid, sid;
	char comm[16];
	uint8_t match, invert;
	uint8_t padding[6];
};

struct OwnerV1 {
	uint32_t uid_min, uid_max, gid_min, gid_max;
	uint8_t match, invert;
	uint8_t padding[6];
};

const kvtest::Revisions owner0 = {{"owner", 0}};

void expect_bad_value(const std::string &option, const std::string &text, const kvtest::Revisions &revisions = {},
		      const std::string &line = "")
{
	kvtest::Fatal f = refusal(line.empty() ? "-m owner " + option + " " + text : line, KV_FAMILY_IPV4, revisions);
	EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << text;
	EXPECT_EQ(f.what(), "owner: Bad value for \"" + option + "\" option: \"" + text + "\"") << text;
}

// ---- owner: root, daemon, users and nogroup exist on every Debian system ----------

TEST(Owner, RevisionZeroNamesNumbersAndFamilies)
{
	korvan::Rule v0 = build("-m owner --uid-owner daemon ! --gid-owner nogroup --pid-owner 7 --cmd-owner sshd",
				KV_FAMILY_IPV4, owner0);
	const OwnerV0 &p = kvtest::payload<OwnerV0>(v0);
	EXPECT_EQ(p.uid, 1u);
	EXPECT_EQ(p.gid, 65534u);
	EXPECT_EQ(p.match, 0x01 | 0x02 | 0x04 | 0x10);
	EXPECT_EQ(p.invert, 0x02);
	EXPECT_EQ(kvtest::save(v0), " --uid-owner 1 ! --gid-owner 65534 --pid-owner 7 --cmd-owner sshd");
	EXPECT_EQ(kvtest::print(v0),
		  " owner UID match daemon ! owner GID match nogroup owner PID match 7 owner CMD match sshd");

	expect_bad_value("--gid-owner", "4294967295", owner0);
	expect_bad_value("--uid-owner", "1-2", owner0); // no ranges in revision 0
	EXPECT_EQ(refusal("-m owner --cmd-owner sshd", KV_FAMILY_IPV6, owner0).status, KV_PARAMETER_PROBLEM);

	// Save quotes a command name only when it would not read back as one word.
	EXPECT_EQ(kvtest::save(build(R"(-m owner --cmd-owner "a b")", KV_FAMILY_IPV4, owner0)),
		  R"( --cmd-owner "a b")");
	for (const char *name : {R"("a b")", "''", R"("x\\y")"})
		EXPECT_TRUE(kvtest::round_trips(
			build(std::string("-m owner --cmd-owner ") + name, KV_FAMILY_IPV4, owner0)));

	// A command name of all 16 bytes read back from the kernel is not terminated;
	// the IPv6 record never lists a command test.
	OwnerV0 full{};
	std::memset(full.comm, 'k', sizeof full.comm);
	full.match = 0x10;
	EXPECT_EQ(kvtest::save(kvtest::stored(korvan::Kind::match, "owner", 0, kvtest::bytes_of(full))),
		  " --cmd-owner " + std::string(16, 'k'));
	EXPECT_EQ(kvtest::save(kvtest::stored(korvan::Kind::match, "owner", 0, kvtest::bytes_of(full), KV_FAMILY_IPV6)),
		  "");
}

TEST(Owner, RevisionOneRanges)
{
	korvan::Rule names = build("-m owner --uid-owner 0 --gid-owner users");
	EXPECT_EQ(kvtest::payload<OwnerV1>(names).gid_max, 100u);
	EXPECT_EQ(kvtest::print(names), " owner UID match root owner GID match users");
	EXPECT_EQ(kvtest::print(names, true), " owner UID match 0 owner GID match 100");

	EXPECT_TRUE(
		korvan::same_blobs(build("-m owner --uid-owner 1000:2000"), build("-m owner --uid-owner 1000-2000")));
	korvan::Rule inverted = build("-m owner ! --uid-owner 1000-2000");
	EXPECT_EQ(kvtest::payload<OwnerV1>(inverted).uid_max, 2000u);
	EXPECT_EQ(kvtest::save(inverted), " ! --uid-owner 1000-2000");
	EXPECT_EQ(kvtest::translate(inverted), "skuid != 1000-2000");
	EXPECT_TRUE(kvtest::round_trips(inverted));

	// A reversed range could never match: refused like any malformed range.
	for (const char *bad : {"2000-1000", "1000-", "1000x", "1000-2000x", "-5", "4294967295"})
		expect_bad_value("--uid-owner", bad);
	expect_bad_value("--gid-owner", "7:3");
}

TEST(Owner, SupplementaryGroupsAndTranslation)
{
	korvan::Rule rule = build("-m owner --gid-owner 100 --suppl-groups");
	EXPECT_EQ(kvtest::payload<OwnerV1>(rule).match, 0x0a);
	EXPECT_EQ(kvtest::print(rule), " owner GID match users incl. suppl. groups");
	EXPECT_TRUE(kvtest::round_trips(rule));
	for (const char *line : {"-m owner --suppl-groups", "-m owner --suppl-groups --gid-owner 100",
				 "-m owner --uid-owner 0 --suppl-groups"})
		expect_bad_value("--suppl-groups", "you need to use --gid-owner first", {}, line);

	EXPECT_EQ(kvtest::translate(build("-m owner --uid-owner 1000")), "skuid 1000");
	EXPECT_EQ(kvtest::translate(build("-m owner ! --gid-owner 0:0")), "skgid != 0");
	for (const char *line : {"-m owner --uid-owner 1 --gid-owner 1", "-m owner --socket-exists",
				 "-m owner --gid-owner 100 --suppl-groups"})
		EXPECT_EQ(kvtest::translate(build(line)), std::nullopt) << line;

	for (const kvtest::Revisions &revisions : {kvtest::Revisions{}, owner0}) {
		kvtest::Fatal f = refusal("-m owner", KV_FAMILY_IPV6, revisions);
		EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM);
		EXPECT_STREQ(f.what(),
			     "owner: At least one of --uid-owner, --gid-owner or --socket-exists is required");
	}
}

// An account whose name is a number is taken by name, not as that number.
// The account exists only in this test's own mount namespace, where a copy
// of the password file with one more line is mounted over the machine's.
TEST(Owner, ExistingNumericAccountNameWinsOverTheNumber)
{
	if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		GTEST_SKIP() << "needs a private mount namespace (root) to add a test account";
	const std::string name = "7" + std::to_string(getpid() % 100000);
	const uint32_t uid = 61000 + static_cast<uint32_t>(getpid() % 3000);

	char passwd[] = "/tmp/kvtest-passwd-XXXXXX";
	int fd = mkstemp(passwd);
	ASSERT_GE(fd, 0);
	std::string text;
	if (FILE *machine = std::fopen("/etc/passwd", "r")) {
		char line[4096];
		while (std::fgets(line, sizeof line, machine))
			text += line;
		std::fclose(machine);
	}
	text += name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::/nonexistent:/usr/sbin/nologin\n";
	ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
	close(fd);
	int mounted = mount(passwd, "/etc/passwd", nullptr, MS_BIND, nullptr);
	unlink(passwd); // the mount keeps the file for the namespace's life
	if (mounted != 0)
		GTEST_SKIP() << "cannot mount a private password file";

	for (const kvtest::Revisions &revisions : {kvtest::Revisions{}, owner0})
		EXPECT_EQ(kvtest::payload<uint32_t>(build("-m owner --uid-owner " + name, KV_FAMILY_IPV4, revisions)),
			  uid);
}

// ---- cgroup ------------------------------------------------------------------------

struct CgroupV2 {
	uint8_t has_path, has_classid, invert_path, invert_classid;
	char path[512];
	uint8_t padding[4];
	uint8_t kernel_state[8];
};

TEST(Cgroup, ClassIdAndPathPerRevision)
{
	for (int revision : {0, 1, 2}) {
		korvan::Rule id = build("-m cgroup ! --cgroup 5", KV_FAMILY_IPV4, {{"cgroup", revision}});
		EXPECT_EQ(kvtest::print(id), " cgroup ! 5");
		EXPECT_EQ(kvtest::save(id), " ! --cgroup 5");
		EXPECT_EQ(kvtest::translate(id), "meta cgroup != 5");
	}
	EXPECT_EQ(refusal("-m cgroup", KV_FAMILY_IPV4, {{"cgroup", 0}}).status, KV_PARAMETER_PROBLEM);

	for (int revision : {1, 2}) {
		korvan::Rule path =
			build(R"(-m cgroup ! --path "user.slice/my \"app\"")", KV_FAMILY_IPV4, {{"cgroup", revision}});
		EXPECT_EQ(kvtest::save(path), R"( ! --path "user.slice/my \"app\"")");
		EXPECT_EQ(kvtest::print(path), R"( cgroup ! user.slice/my "app")");
		EXPECT_EQ(kvtest::translate(path), std::nullopt);
		EXPECT_EQ(kvtest::print(build("-m cgroup", KV_FAMILY_IPV4, {{"cgroup", revision}})), " cgroup");
	}

	// Revision 1 keeps path and class identifier apart; revision 2 shares one
	// storage area, where the second would overwrite the first.
	EXPECT_TRUE(kvtest::round_trips(build("-m cgroup --path a/b --cgroup 7", KV_FAMILY_IPV4, {{"cgroup", 1}})));
	for (const char *line : {"-m cgroup --path abcdef --cgroup 7", "-m cgroup --cgroup 7 ! --path abcdef"})
		EXPECT_STREQ(refusal(line).what(), "--cgroup can't be used with --path") << line;

	CgroupV2 full{};
	full.has_path = 1;
	std::memset(full.path, 'q', sizeof full.path);
	EXPECT_EQ(kvtest::save(kvtest::stored(korvan::Kind::match, "cgroup", 2, kvtest::bytes_of(full))),
		  " --path \"" + std::string(512, 'q') + "\"");
}

// ---- socket ------------------------------------------------------------------------

TEST(Socket, FlagsPerRevision)
{
	korvan::Rule all = build("-m socket --restore-skmark --nowildcard --transparent");
	EXPECT_EQ(all.matches.front().blob->revision, 3);
	EXPECT_EQ(kvtest::payload<uint8_t>(all), 0x7);
	EXPECT_EQ(kvtest::save(all), " --transparent --nowildcard --restore-skmark");
	EXPECT_EQ(kvtest::print(all), " socket --transparent --nowildcard --restore-skmark");
	EXPECT_EQ(kvtest::translate(all), std::nullopt);
	EXPECT_EQ(refusal("-m socket --nowildcard", KV_FAMILY_IPV4, {{"socket", 1}}).status, KV_PARAMETER_PROBLEM);

	korvan::Rule bare = build("-m socket", KV_FAMILY_IPV4, {{"socket", 0}});
	EXPECT_EQ(bare.matches.front().blob->blob_size, KV_BLOB_HEADER_SIZE);
	EXPECT_EQ(kvtest::print(bare), "");
	EXPECT_EQ(refusal("-m socket", KV_FAMILY_IPV6, {{"socket", 0}}).status, KV_PARAMETER_PROBLEM);
}

} // namespace

// ---- Text in listings ------------------------------------------------------------

// Text options refuse control bytes, whichever plug-in stores the text; a
// stored blob that carries one anyway is listed with the byte escaped, so a
// listing stays one line and never drives a terminal.
TEST(TextOptions, ControlBytesAreRefusedAndNeverListedRaw)
{
	const std::pair<std::string, std::string> refusals[] = {
		{"-m cgroup --path 'a\nb'", "cgroup: option \"--path\" may not contain control characters\n"},
		{"-m owner --uid-owner 0 --cmd-owner 'x\x1b[2J'",
		 "owner: option \"--cmd-owner\" may not contain control characters\n"},
		{"-j LOG --log-prefix 'a\x07'", "LOG: option \"--log-prefix\" may not contain control characters\n"},
	};
	for (const auto &[line, message] : refusals) {
		const kvtest::Fatal f = refusal(line, KV_FAMILY_IPV4, owner0);
		EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << line;
		EXPECT_EQ(std::string(f.what()), message) << line;
	}

	CgroupV2 stored{};
	stored.has_path = 1;
	std::snprintf(stored.path, sizeof stored.path, "a\nb\x1b[0m");
	const korvan::Rule rule = kvtest::stored(korvan::Kind::match, "cgroup", 2, kvtest::bytes_of(stored));
	EXPECT_EQ(kvtest::print(rule), " cgroup a\\x0ab\\x1b[0m");
	EXPECT_EQ(kvtest::save(rule), " --path \"a\\x0ab\\x1b[0m\"");
}
