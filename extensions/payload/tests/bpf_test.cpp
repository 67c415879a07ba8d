// bpf match: the decimal program text and its length refusals in order,
// both revisions' listings of built and stored payloads, and revision 1's
// pinned programs against a real program pinned in a bpf file system of the
// test's own.
#include "plugin_harness.hpp"

#include <linux/bpf.h>

#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kvtest::build;
using kvtest::refusal;

// Mirrors one classic BPF instruction (8 bytes); the program text spells each as "code jt jf k" in
// decimal, so "21 0 1 6" gives code 21, jt 0, jf 1, k 6.
struct Instruction {
	uint16_t code;
	uint8_t jt, jf;
	uint32_t k;
};
// Revision 0 payload mirror: 2 + 2 + 64 × 8 + 4 + 8 = 528 bytes, so at most 64 instructions fit
// however large program_len is.
struct BpfPayloadV0 {
	uint16_t program_len;
	uint8_t padding[2];
	Instruction program[64];
	uint8_t padding_end[4];
	uint8_t kernel_state[8];
};
// Revision 1 payload mirror: mode 0 uses the union as a program and mode 1 as a pinned path, with
// fd holding the descriptor opened for that path.
struct BpfPayloadV1 {
	uint16_t mode;
	uint16_t program_len;
	int32_t fd;
	union {
		Instruction program[64];
		char path[512];
	};
	uint8_t kernel_state[8];
};
static_assert(sizeof(BpfPayloadV0) == 528 && sizeof(BpfPayloadV1) == 528);

// Each map picks the bpf record's revision for a build, so the same text can be checked against
// both.
const kvtest::Revisions rev0 = {{"bpf", 0}}, rev1 = {{"bpf", 1}};

// A count of 4, then four comma-separated instructions.
const char *const four = "4,48 0 0 9,21 0 1 6,6 0 0 1,6 0 0 0";

// Single quotes keep the blanks and commas of the program one argument word.
korvan::Rule bytecode(const std::string &program, const kvtest::Revisions &revision)
{
	return build("-m bpf --bytecode '" + program + "'", KV_FAMILY_IPV4, revision);
}

// Expects a parameter refusal and returns its message, so cases compare message text only.
std::string program_error(const std::string &program, const kvtest::Revisions &revision)
{
	kvtest::Fatal f = refusal("-m bpf --bytecode '" + program + "'", KV_FAMILY_IPV4, revision);
	EXPECT_EQ(f.status, KV_PARAMETER_PROBLEM) << program;
	return f.what();
}

// For example, program_of(2) gives "2,6 0 0 0,6 0 0 0": the count always equals the copies, so
// only the limit can refuse it.
std::string program_of(int count, const std::string &insn = "6 0 0 0")
{
	std::string text = std::to_string(count);
	for (int i = 0; i < count; ++i)
		text += "," + insn;
	return text;
}

TEST(Bpf, ProgramTextInBothRevisions)
{
	korvan::Rule r0 = bytecode(four, rev0);
	const BpfPayloadV0 &p0 = kvtest::payload<BpfPayloadV0>(r0);
	EXPECT_EQ(p0.program_len, 4);
	EXPECT_EQ(p0.program[1].code, 21);
	EXPECT_EQ(p0.program[1].jf, 1);
	EXPECT_EQ(p0.program[1].k, 6u);
	EXPECT_EQ(kvtest::save(r0), std::string(" --bytecode \"") + four + "\"");
	// Print leaves out the leading count that save keeps.
	EXPECT_EQ(kvtest::print(r0), "match bpf 48 0 0 9,21 0 1 6,6 0 0 1,6 0 0 0");
	EXPECT_EQ(kvtest::translate(r0), std::nullopt);
	EXPECT_TRUE(kvtest::round_trips(r0));

	korvan::Rule r1 = bytecode(four, rev1);
	const BpfPayloadV1 &p1 = kvtest::payload<BpfPayloadV1>(r1);
	EXPECT_EQ(p1.mode, 0);
	EXPECT_EQ(p1.program_len, 4);
	EXPECT_EQ(p1.program[0].code, 48);
	EXPECT_EQ(p1.program[0].k, 9u);
	// Revision 1 in mode 0 lists exactly like revision 0.
	EXPECT_EQ(kvtest::save(r1), kvtest::save(r0));
	EXPECT_EQ(kvtest::print(r1), kvtest::print(r0));
	EXPECT_TRUE(kvtest::round_trips(r1));

	// A trailing comma, blanks before numbers, and the widest fields.
	for (const char *text : {"1,6 0 0 65535", "1,6 0 0 65535,", " 1, 6  0 0 65535 "})
		EXPECT_EQ(kvtest::save(bytecode(text, rev0)), " --bytecode \"1,6 0 0 65535\"") << text;
	// Each field at its widest: 16-bit code, 8-bit jt and jf, 32-bit k.
	EXPECT_EQ(kvtest::save(bytecode("1,65535 255 255 4294967295", rev1)),
		  " --bytecode \"1,65535 255 255 4294967295\"");

	// 64 instructions fill the array; checking jf of index 63 shows the last slot was written.
	korvan::Rule longest = bytecode(program_of(64, "6 1 2 3"), rev1);
	EXPECT_EQ(kvtest::payload<BpfPayloadV1>(longest).program_len, 64);
	EXPECT_EQ(kvtest::payload<BpfPayloadV1>(longest).program[63].jf, 2);
	EXPECT_TRUE(kvtest::round_trips(longest));
}

TEST(Bpf, ProgramTextRefusals)
{
	// Pairs of program text and expected message; the order of the groups follows the order of the
	// checks: count syntax, zero, maximum, then lengths and each instruction.
	const std::pair<std::string, std::string> cases[] = {
		{"6 0 0 0", "bpf: error parsing program length"},
		{"1", "bpf: error parsing program length"},
		{"1 ,6 0 0 0", "bpf: error parsing program length"},
		{"x,6 0 0 0", "bpf: error parsing program length"},
		{"0,6 0 0 0", "bpf: illegal zero length program"},
		// The count is checked before any instruction is read.
		{"65,garbage", "bpf: number of instructions exceeds maximum"},
		{"65536,6 0 0 0", "bpf: number of instructions exceeds maximum"},
		{"2,6 0 0 0", "bpf: parsed program length is less than the encoded length parameter"},
		{"2,6 0 0 0,", "bpf: parsed program length is less than the encoded length parameter"},
		{"1,6 0 0 0,6 0 0 0", "bpf: real program length exceeds the encoded length parameter"},
		{"1,6 0 0 0,,", "bpf: real program length exceeds the encoded length parameter"},
		{"1,6 0 x 0", "bpf: error at instr 0"},
		{"2,6 0 0 0,6 0 0", "bpf: error at instr 1"},
		{"1,,6 0 0 0", "bpf: error at instr 0"},
		// Fields that do not fit their width, or trail text, are refused
		// rather than kept wrapped or cut short.
		{"1,65536 0 0 0", "bpf: error at instr 0"},
		{"1,6 256 0 0", "bpf: error at instr 0"},
		{"1,6 0 0 4294967296", "bpf: error at instr 0"},
		{"1,6 0 0 -1", "bpf: error at instr 0"},
		{"1,6 0 0 0x10", "bpf: error at instr 0"},
		{"1,6 0 0 1 2", "bpf: error at instr 0"},
	};
	// Both revisions must refuse the same texts with the same messages.
	for (const kvtest::Revisions &revision : {rev0, rev1})
		for (const auto &[text, message] : cases)
			EXPECT_EQ(program_error(text, revision), message) << text;
	// Sixty-five valid instructions are still refused on the count alone.
	EXPECT_EQ(program_error(program_of(65), rev0), "bpf: number of instructions exceeds maximum");
}

TEST(Bpf, StoredPayloads)
{
	// program_len 300 exceeds the 64 slots; save writes "300," then all 64 zeroed instructions,
	// and substr(3) drops the "64," that program_of puts first.
	BpfPayloadV0 long0{};
	long0.program_len = 300; // more than the array holds: listed up to its end
	korvan::Rule rule0 = kvtest::stored(korvan::Kind::match, "bpf", 0, kvtest::bytes_of(long0));
	EXPECT_EQ(kvtest::save(rule0), " --bytecode \"300," + program_of(64, "0 0 0 0").substr(3) + "\"");

	// An all-zero payload saves as "0," rather than being refused while listing.
	BpfPayloadV0 empty{};
	EXPECT_EQ(kvtest::save(kvtest::stored(korvan::Kind::match, "bpf", 0, kvtest::bytes_of(empty))),
		  " --bytecode \"0,\"");

	BpfPayloadV1 pinned{};
	pinned.mode = 1;
	pinned.fd = 3;
	// The path fills all 512 bytes, so listing must stop at the array's end.
	std::memset(pinned.path, 'a', sizeof pinned.path); // no terminating zero
	korvan::Rule rule1 = kvtest::stored(korvan::Kind::match, "bpf", 1, kvtest::bytes_of(pinned));
	EXPECT_EQ(kvtest::print(rule1), "match bpf pinned " + std::string(512, 'a'));
	EXPECT_EQ(kvtest::save(rule1), " --object-pinned " + std::string(512, 'a'));

	// A blank in the path makes save quote it.
	std::snprintf(pinned.path, sizeof pinned.path, "/sys/fs/bpf/my prog");
	EXPECT_EQ(kvtest::save(kvtest::stored(korvan::Kind::match, "bpf", 1, kvtest::bytes_of(pinned))),
		  " --object-pinned \"/sys/fs/bpf/my prog\"");

	// Mode 7 is neither 0 nor 1: print writes "unknown" and save ends with KV_OTHER_PROBLEM.
	pinned.mode = 7;
	korvan::Rule odd = kvtest::stored(korvan::Kind::match, "bpf", 1, kvtest::bytes_of(pinned));
	EXPECT_EQ(kvtest::print(odd), "match bpf unknown");
	try {
		kvtest::save(odd);
		ADD_FAILURE() << "an unknown mode was saved";
	} catch (const kvtest::Fatal &f) {
		EXPECT_EQ(f.status, KV_OTHER_PROBLEM);
		EXPECT_STREQ(f.what(), "unknown bpf mode");
	}
}

// ---- Pinned programs ------------------------------------------------------------

// The plug-in's bpf system calls pass through here (the test program
// exports it), so that a test can see the file flags of each BPF_OBJ_GET and
// make the read-only one fail as an older kernel does.
std::vector<uint32_t> obj_get_flags;
// When set, the interposer fails a read-only BPF_OBJ_GET with EINVAL before it reaches the kernel.
bool refuse_read_only_get = false;

// Finds the next "syscall" after this file's own through RTLD_NEXT and caches it on the first
// call; calling syscall directly would re-enter the interposer.
long real_syscall(long number, long a, long b, long c, long d, long e)
{
	using syscall_fn = long (*)(long, ...);
	static auto next = reinterpret_cast<syscall_fn>(dlsym(RTLD_NEXT, "syscall"));
	return next(number, a, b, c, d, e);
}

} // namespace

// Reads five long arguments whatever the caller passed and forwards them unchanged; only
// BPF_OBJ_GET is recorded or altered.
extern "C" long syscall(long number, ...)
{
	va_list ap;
	va_start(ap, number);
	long a[5];
	for (long &x : a)
		x = va_arg(ap, long);
	va_end(ap);
	// For the bpf call, a[0] is the command and a[1] points at the attribute union.
	if (number == __NR_bpf && a[0] == BPF_OBJ_GET) {
		const auto *attr = reinterpret_cast<const bpf_attr *>(a[1]);
		obj_get_flags.push_back(attr->file_flags);
		if (refuse_read_only_get && attr->file_flags == BPF_F_RDONLY) {
			errno = EINVAL;
			return -1;
		}
	}
	return real_syscall(number, a[0], a[1], a[2], a[3], a[4]);
}

namespace {

// Goes straight to the real call, so the test's own load and pin never show up in obj_get_flags.
long bpf_call(int cmd, bpf_attr &attr)
{
	return real_syscall(__NR_bpf, cmd, reinterpret_cast<long>(&attr), sizeof attr, 0, 0);
}

// Loads "return 0", the smallest socket filter, and pins it at path.
std::string load_and_pin(const std::string &path)
{
	// Two eBPF instructions: set r0 to 0, then exit.
	bpf_insn program[2] = {};
	program[0].code = BPF_ALU64 | BPF_MOV | BPF_K; // r0 = 0
	program[0].dst_reg = BPF_REG_0;
	program[1].code = BPF_JMP | BPF_EXIT;
	bpf_attr load{};
	load.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
	load.insns = reinterpret_cast<uintptr_t>(program);
	load.insn_cnt = 2;
	load.license = reinterpret_cast<uintptr_t>("GPL");
	const long fd = bpf_call(BPF_PROG_LOAD, load);
	if (fd < 0)
		return std::string("the kernel refuses to load a socket filter: ") + std::strerror(errno);
	bpf_attr pin{};
	pin.pathname = reinterpret_cast<uintptr_t>(path.c_str());
	pin.bpf_fd = static_cast<uint32_t>(fd);
	const long pinned = bpf_call(BPF_OBJ_PIN, pin);
	// errno is saved before close, which may change it.
	const int error = errno;
	// The pin keeps the program alive in the bpf file system, so the descriptor can close here.
	close(static_cast<int>(fd));
	return pinned < 0 ? "the kernel refuses to pin a program: " + std::string(std::strerror(error)) : "";
}

// Runs body in a child process with a bpf file system mounted at a fresh
// folder inside the child's own mount namespace and a socket filter pinned
// there as `file`.  The child reports through its exit status: 0 passed,
// 77 skipped (the reason on a pipe), anything else failed.
void with_pinned_program(const std::string &file, const std::function<void(const std::string &path)> &body)
{
	int pipe_fds[2];
	ASSERT_EQ(pipe(pipe_fds), 0);
	// Made in the parent so the parent can remove it after the child ends.
	char dir_template[] = "/tmp/kv-bpf-test.XXXXXX";
	ASSERT_NE(mkdtemp(dir_template), nullptr);
	const std::string dir = dir_template;

	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		close(pipe_fds[0]);
		auto skip = [&](const std::string &why) {
			(void)!write(pipe_fds[1], why.data(), why.size());
			_exit(77);
		};
		// A private mount namespace, with / made recursively private, keeps the bpf mount from
		// reaching the parent and drops it when the child exits.
		if (unshare(CLONE_NEWNS) != 0)
			skip("no private mount namespace: " + std::string(std::strerror(errno)));
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			skip("cannot make the mounts private: " + std::string(std::strerror(errno)));
		if (mount("bpf", dir.c_str(), "bpf", 0, nullptr) != 0)
			skip("cannot mount a bpf file system: " + std::string(std::strerror(errno)));
		const std::string path = dir + "/" + file;
		if (std::string why = load_and_pin(path); !why.empty())
			skip(why);
		body(path);
		umount(dir.c_str());
		// _exit returns the child's recorded test failures as its status without running the
		// parent's exit handlers a second time.
		_exit(::testing::Test::HasFailure() ? 1 : 0);
	}
	// The parent closes its write end so the read loop sees end of file once the child exits.
	close(pipe_fds[1]);
	std::string reason;
	char buffer[256];
	for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
		reason.append(buffer, static_cast<size_t>(n));
	close(pipe_fds[0]);
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	// By now the child's namespace and its mount are gone, so the folder is empty and can be
	// removed.
	rmdir(dir.c_str());
	ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal";
	// Status 77 turns into a skip carrying the reason the child wrote to the pipe.
	if (WEXITSTATUS(status) == 77)
		GTEST_SKIP() << reason;
	EXPECT_EQ(WEXITSTATUS(status), 0) << "pinned-program checks failed in the child (see above)";
}

TEST(BpfPinned, OpensThePinnedProgramReadOnlyAndCloseOnExec)
{
	with_pinned_program("filter", [](const std::string &path) {
		// The child starts with a copy of the parent's vector, so it is cleared before counting
		// this build's calls.
		obj_get_flags.clear();
		korvan::Rule rule = build("-m bpf --object-pinned " + path, KV_FAMILY_IPV4, rev1);
		const BpfPayloadV1 &p = kvtest::payload<BpfPayloadV1>(rule);
		EXPECT_EQ(p.mode, 1);
		EXPECT_EQ(std::string(p.path), path);
		ASSERT_GE(p.fd, 0);
		// Exactly one object lookup, and that one asks for read-only access.
		EXPECT_EQ(obj_get_flags, std::vector<uint32_t>{BPF_F_RDONLY});
		EXPECT_EQ(fcntl(p.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
		EXPECT_EQ(kvtest::print(rule), "match bpf pinned " + path);
		EXPECT_EQ(kvtest::save(rule), " --object-pinned " + path);

		// The save text names the same program again (the descriptor differs).
		korvan::Rule again = build("-m bpf" + kvtest::save(rule), KV_FAMILY_IPV4, rev1);
		EXPECT_EQ(std::string(kvtest::payload<BpfPayloadV1>(again).path), path);
		// The first rule's descriptor is still open, so the second build gets another one.
		EXPECT_NE(kvtest::payload<BpfPayloadV1>(again).fd, p.fd);

		// A path that does not exist fails at the lookup.
		kvtest::Fatal missing = refusal("-m bpf --object-pinned " + path + "-none", KV_FAMILY_IPV4, rev1);
		EXPECT_EQ(missing.status, KV_PARAMETER_PROBLEM);
		EXPECT_STREQ(missing.what(), "bpf: failed to get bpf object");

		// Naming a pinned program and a bytecode together is refused.
		kvtest::Fatal both =
			refusal("-m bpf --object-pinned " + path + " --bytecode '1,6 0 0 0'", KV_FAMILY_IPV4, rev1);
		EXPECT_STREQ(both.what(), "bpf: one of --bytecode or --pinned is required");
	});
}

TEST(BpfPinned, RetriesWithoutFlagsWhenReadOnlyIsRefused)
{
	with_pinned_program("filter", [](const std::string &path) {
		obj_get_flags.clear();
		refuse_read_only_get = true;
		korvan::Rule rule = build("-m bpf --object-pinned " + path, KV_FAMILY_IPV4, rev1);
		// The refused read-only lookup is followed by one retry with no flags, which succeeds.
		EXPECT_EQ(obj_get_flags, (std::vector<uint32_t>{BPF_F_RDONLY, 0}));
		EXPECT_GE(kvtest::payload<BpfPayloadV1>(rule).fd, 0);
		EXPECT_EQ(kvtest::payload<BpfPayloadV1>(rule).mode, 1);
	});
}

} // namespace
