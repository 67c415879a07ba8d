// The helper operations plug-ins print and parse with, and the fatal paths.
#include "../src/internal.hpp"
#include "test_support.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

extern struct kv_params *kvtest_default_params;

namespace {

std::string printed(const std::function<void()> &fn) { return korvan::capture_stdout(fn); }

TEST(Helpers, PrintValMask)
{
	EXPECT_EQ(printed([] { korvan_print_val_mask(0x10, 0xffffffff, nullptr); }), " 0x10");
	EXPECT_EQ(printed([] { korvan_print_val_mask(0x10, 0xff, nullptr); }), " 0x10/0xff");
	// A one-entry map built by hand, with the fields given in the order next, id, name; the
	// const_cast only fits the literal to the name field.
	korvan_lmap name{nullptr, 16, const_cast<char *>("sixteen")};
	EXPECT_EQ(printed([&] { korvan_print_val_mask(16, 0xffffffff, &name); }), " sixteen");
	EXPECT_EQ(printed([&] { korvan_print_val_mask(16, 0xff, &name); }), " 0x10/0xff") << "a mask hides the name";
	EXPECT_EQ(printed([&] { korvan_print_val_mask(17, 0xffffffff, &name); }), " 0x11");
}

TEST(Helpers, SaveStringQuotesAndEscapes)
{
	EXPECT_EQ(printed([] { korvan_save_string("plain"); }), " \"plain\"");
	EXPECT_EQ(printed([] { korvan_save_string("say \"hi\" \\o/"); }), R"( "say \"hi\" \\o/")");
	EXPECT_EQ(printed([] { korvan_save_string(""); }), " \"\"");
}

// mkstemp fills in the XXXXXX and creates the file. The descriptor is closed at once and the text
// is written through an ofstream by name; the destructor removes the file.
struct TempFile {
	explicit TempFile(const std::string &text)
	{
		char name[] = "/tmp/kvtest-XXXXXX";
		int fd = mkstemp(name);
		path = name;
		close(fd);
		std::ofstream(path) << text;
	}
	~TempFile() { unlink(path.c_str()); }
	std::string path;
};

TEST(Helpers, NameMapsReadIdNameLines)
{
	// A long comment whose tail reads like an "id name" line must stay a comment.
	std::string long_comment = "# " + std::string(509, 'x') + "9 bogus\n";
	// Of these lines only "0 default", "0x10 ten-hex" (id 16), the indented "5\tfive" and "8
	// after-long-line" become entries. "# groups" is a comment, "bad line" has no number and "7"
	// has no name.
	TempFile file("# groups\n0 default\n0x10 ten-hex\n  5\tfive # trailing comment\nbad line\n7\n" + long_comment +
		      "8 after-long-line\n");
	korvan_lmap *map = korvan_lmap_init(file.path.c_str());
	ASSERT_NE(map, nullptr);
	EXPECT_STREQ(korvan_lmap_id2name(map, 0), "default");
	EXPECT_STREQ(korvan_lmap_id2name(map, 16), "ten-hex");
	EXPECT_STREQ(korvan_lmap_id2name(map, 5), "five");
	EXPECT_EQ(korvan_lmap_id2name(map, 7), nullptr);
	// The tail "9 bogus" starts 511 characters into its line; "bogus" staying unknown shows that
	// the line was read whole and skipped at its '#'.
	EXPECT_EQ(korvan_lmap_name2id(map, "bogus"), -1);
	EXPECT_STREQ(korvan_lmap_id2name(map, 8), "after-long-line");
	EXPECT_EQ(korvan_lmap_name2id(map, "five"), 5);

	// value[/mask] with names from the map.
	kv_option_entry entry{"group", OPT_STRING, 0, 0, 0, 0, 0, 0, 0, 0};
	kv_option_call call{};
	call.extension_name = "devgroup";
	call.entry = &entry;
	unsigned int value, mask;
	// "five" is no number, so it is looked up in the map; without a slash the mask stays all ones.
	call.arg = "five";
	korvan_parse_val_mask(&call, &value, &mask, map);
	EXPECT_EQ(value, 5u);
	EXPECT_EQ(mask, 0xffffffffu);
	call.arg = "0x20/0xf0";
	korvan_parse_val_mask(&call, &value, &mask, map);
	EXPECT_EQ(value, 0x20u);
	EXPECT_EQ(mask, 0xf0u);
	// "six" is neither a number nor a name in the map, so korvan_param_act ends the parse with the
	// bad-value report and KV_PARAMETER_PROBLEM.
	call.arg = "six";
	int status = 0;
	EXPECT_EQ(fatal_message([&] { korvan_parse_val_mask(&call, &value, &mask, map); }, &status),
		  "devgroup: Bad value for \"--group\" option: \"six\"");
	EXPECT_EQ(status, KV_PARAMETER_PROBLEM);

	// Each name came from strndup and each entry from korvan_calloc, and the test releases both
	// with std::free.
	while (map) {
		korvan_lmap *next = map->next;
		std::free(map->name);
		std::free(map);
		map = next;
	}
	errno = 0;
	EXPECT_EQ(korvan_lmap_init("/nonexistent/kvtest-map"), nullptr);
	EXPECT_EQ(errno, ENOENT);
	TempFile empty("# nothing here\n");
	// A file of comments only gives nullptr, with errno set to ENODATA by korvan_lmap_init.
	EXPECT_EQ(korvan_lmap_init(empty.path.c_str()), nullptr);
	EXPECT_NE(errno, ENOENT) << "an empty map is not a missing file";
}

TEST(Helpers, ParamActReportsBadValues)
{
	int status = 0;
	EXPECT_EQ(
		fatal_message([] { korvan_param_act(KV_PARAM_BAD_VALUE, "owner", "--uid-owner", "nobody?"); }, &status),
		"owner: Bad value for \"--uid-owner\" option: \"nobody?\"");
	EXPECT_EQ(status, KV_PARAMETER_PROBLEM);
}

// EXPECT_EXIT runs each statement in a child process and matches the exit code and standard error.
// The default callback puts "kvrule: " in front and ends the line, and it adds no second newline
// when the format already ends with one.
TEST(FatalPathDeathTest, DefaultCallbackPrefixesTheToolAndEndsTheLine)
{
	EXPECT_EXIT(kvtest_default_params->exit_err(3, "Kernel doesn't support %s", "--icase"),
		    testing::ExitedWithCode(3), "^kvrule: Kernel doesn't support --icase\n$");
	EXPECT_EXIT(kvtest_default_params->exit_err(1, "Out of memory\n"), testing::ExitedWithCode(1),
		    "^kvrule: Out of memory\n$");
	// kv_params is switched inside the child only, so other tests keep their own callback.
	// korvan_param_act exits with 2, the status the other tests compare with KV_PARAMETER_PROBLEM.
	EXPECT_EXIT(
		{
			kv_params = kvtest_default_params;
			korvan_param_act(KV_PARAM_BAD_VALUE, "iprange", "--src-range", "1.2.3");
		},
		testing::ExitedWithCode(2), "^kvrule: iprange: Bad value for \"--src-range\" option: \"1.2.3\"\n$");
}

TEST(Helpers, NumbersWithAndWithoutTrailingText)
{
	uint32_t v;
	char *end = nullptr;
	// Without an end pointer, trailing text fails the parse; with one, "12abc" gives 12 and leaves
	// end at "abc". The bounds are inclusive: 256 is above 255, and "-1" is refused rather than
	// wrapped.
	EXPECT_TRUE(korvan_strtoui("0x1f", nullptr, &v, 0, 255));
	EXPECT_EQ(v, 31u);
	EXPECT_FALSE(korvan_strtoui("12abc", nullptr, &v, 0, 255));
	EXPECT_TRUE(korvan_strtoui("12abc", &end, &v, 0, 255));
	EXPECT_STREQ(end, "abc");
	EXPECT_FALSE(korvan_strtoui("256", nullptr, &v, 0, 255));
	EXPECT_FALSE(korvan_strtoui("-1", nullptr, &v, 0, 255));
	uint64_t big;
	EXPECT_TRUE(korvan_strtoul("18446744073709551615", nullptr, &big, 0, UINT64_MAX));
	EXPECT_FALSE(korvan_strtoul("18446744073709551616", nullptr, &big, 0, UINT64_MAX));
}

TEST(Helpers, PortsAndServices)
{
	// Service names and numbers are both accepted. 70000 is above the largest port and ends the
	// program with the message shown.
	EXPECT_EQ(korvan_parse_port("ssh", "tcp"), 22);
	EXPECT_EQ(korvan_parse_port("8080", "tcp"), 8080);
	EXPECT_EQ(korvan_service_to_port("domain", nullptr), 53);
	EXPECT_EQ(korvan_service_to_port("no-such-service", "udp"), -1);
	EXPECT_EQ(fatal_message([] { korvan_parse_port("70000", "tcp"); }), "invalid port/service `70000' specified");
}

TEST(Helpers, AddressesAndMasks)
{
	// The returned address prints back as the same text. A three-part address, or IPv4 text given
	// to the IPv6 parser, gives nullptr, and IPv6 output comes back lower-case and shortened.
	const in_addr *a = korvan_numeric_to_ipaddr("192.0.2.1");
	ASSERT_NE(a, nullptr);
	EXPECT_STREQ(korvan_ipaddr_to_numeric(a), "192.0.2.1");
	EXPECT_EQ(korvan_numeric_to_ipaddr("192.0.2"), nullptr);
	EXPECT_EQ(korvan_numeric_to_ip6addr("1.2.3.4"), nullptr);
	EXPECT_STREQ(korvan_ip6addr_to_numeric(korvan_numeric_to_ip6addr("2001:DB8:0::1")), "2001:db8::1");

	// A contiguous mask gives its prefix length and prints as "/24". 0xff00ff00 is not contiguous,
	// so its length is -1 and it prints dotted.
	in_addr mask{htonl(0xffffff00)};
	EXPECT_EQ(korvan_ipmask_to_cidr(&mask), 24);
	EXPECT_STREQ(korvan_ipmask_to_numeric(&mask), "/24");
	mask.s_addr = htonl(0xffffffff);
	EXPECT_STREQ(korvan_ipmask_to_numeric(&mask), "/32");
	mask.s_addr = htonl(0xff00ff00);
	EXPECT_EQ(korvan_ipmask_to_cidr(&mask), -1);
	EXPECT_STREQ(korvan_ipmask_to_numeric(&mask), "/255.0.255.0");
	in6_addr mask6{};
	// Eight bytes of ones make /64; also setting the last bit breaks contiguity and gives -1.
	std::memset(&mask6, 0xff, 8);
	EXPECT_EQ(korvan_ip6mask_to_cidr(&mask6), 64);
	EXPECT_STREQ(korvan_ip6mask_to_numeric(&mask6), "/64");
	mask6.s6_addr[15] = 1;
	EXPECT_EQ(korvan_ip6mask_to_cidr(&mask6), -1);

	in_addr *list = nullptr, net;
	unsigned int count = 0;
	// The address is masked before it is stored, so .77 under /24 becomes 192.0.2.0. The caller
	// frees the list with std::free, and a prefix of 40 is fatal.
	korvan_ipparse_any("192.0.2.77/24", &list, &net, &count);
	ASSERT_EQ(count, 1u);
	EXPECT_STREQ(korvan_ipaddr_to_numeric(&list[0]), "192.0.2.0");
	EXPECT_EQ(ntohl(net.s_addr), 0xffffff00u);
	std::free(list);
	EXPECT_NE(fatal_message([&] { korvan_ipparse_any("192.0.2.1/40", &list, &net, &count); }), "");
}

TEST(Helpers, MacAddresses)
{
	unsigned char mac[6], mask[6];
	// Upper-case hex is accepted and printed lower-case, and no mask is printed when none was
	// given. With a mask, the printed address has the masked-out bytes cleared, so 04:05:06 become
	// zeros. Five groups, a one-byte mask and a non-hex group each return -1.
	ASSERT_EQ(korvan_parse_mac_and_mask("00:1A:2b:3c:4d:5e", mac, mask), 0);
	EXPECT_EQ(printed([&] { korvan_print_mac_and_mask(mac, mask); }), "00:1a:2b:3c:4d:5e");
	ASSERT_EQ(korvan_parse_mac_and_mask("01:02:03:04:05:06/ff:ff:ff:00:00:00", mac, mask), 0);
	EXPECT_EQ(printed([&] { korvan_print_mac_and_mask(mac, mask); }), "01:02:03:00:00:00/ff:ff:ff:00:00:00");
	EXPECT_EQ(printed([&] { korvan_print_mac(mac); }), "01:02:03:00:00:00");
	EXPECT_EQ(korvan_parse_mac_and_mask("01:02:03:04:05", mac, mask), -1);
	EXPECT_EQ(korvan_parse_mac_and_mask("01:02:03:04:05:06/ff", mac, mask), -1);
	EXPECT_EQ(korvan_parse_mac_and_mask("01:02:03:04:05:zz", mac, mask), -1);
}

TEST(Helpers, EtherTypesAndInterfaces)
{
	ASSERT_NE(korvan_getethertypebyname("ipv6"), nullptr);
	EXPECT_EQ(korvan_getethertypebyname("IPv4")->e_ethertype, 0x0800);
	EXPECT_EQ(korvan_getethertypebyname("ARP")->e_ethertype, 0x0806);
	EXPECT_EQ(korvan_getethertypebyname("no-such-type"), nullptr);

	char name[KV_IFNAMSIZ];
	unsigned char mask[KV_IFNAMSIZ];
	// An exact name's mask covers its characters and its terminating zero, bytes 0 to 4 for
	// "eth0". A trailing + covers only the characters before it, bytes 0 to 2 for "eth+". A name
	// of 18 characters and a + that is not last are both fatal.
	korvan_parse_interface("eth0", name, mask);
	EXPECT_STREQ(name, "eth0");
	EXPECT_EQ(mask[4], 0xff) << "the terminating zero must match too";
	EXPECT_EQ(mask[5], 0);
	korvan_parse_interface("eth+", name, mask);
	EXPECT_STREQ(name, "eth+");
	EXPECT_EQ(mask[2], 0xff);
	EXPECT_EQ(mask[3], 0) << "a trailing + is a wildcard";
	EXPECT_EQ(fatal_message([&] { korvan_parse_interface("averyverylongname0", name, mask); }),
		  "interface name `averyverylongname0' must be shorter than 16 characters");
	EXPECT_NE(fatal_message([&] { korvan_parse_interface("et+h", name, mask); }), "");
}

TEST(Helpers, KernelVersionAndTranslationBuffer)
{
	kernel_version = 0;
	get_kernel_version();
	EXPECT_GT(kernel_version, 0x20600);

	kv_xlate_buffer xl;
	// The 1000-character text needs more room than a short append. The pieces join with nothing
	// between them beyond what the formats give.
	kv_xlate_add(&xl, "a%d", 1);
	std::string big(1000, 'x');
	kv_xlate_add(&xl, " %s", big.c_str());
	EXPECT_EQ(xl.text, "a1 " + big);
}

// Family-independent records ask for the family of the rule at hand.
TEST(Helpers, RuleFamilyFollowsTheRuleBeingBuilt)
{
	build("", KV_FAMILY_IPV6);
	EXPECT_EQ(korvan_rule_family(), KV_FAMILY_IPV6);
	build("", KV_FAMILY_IPV4);
	EXPECT_EQ(korvan_rule_family(), KV_FAMILY_IPV4);
}

} // namespace

namespace {

// A callback that ends in a thrown fatal error leaves standard output as it
// was, so that what is printed next is not lost.
TEST(Helpers, CaptureRestoresStdoutWhenTheCallbackThrows)
{
	FILE *before = stdout;
	EXPECT_THROW(printed([] {
		std::printf("partial");
		throw std::runtime_error("fatal");
	}),
		     std::runtime_error);
	EXPECT_EQ(stdout, before);
	EXPECT_EQ(printed([] { std::printf("next"); }), "next");
}

// The tool's output before a capture is written out by the capture only
// while captures flush; a message always writes it out first, also from
// inside a capture.
TEST(Helpers, CaptureFlushesTheOutputBeforeItOnlyWhenAsked)
{
	// open_memstream updates length when the stream is flushed, so it counts how many bytes of
	// "rule 1\n" and "rule 2\n", 7 each, have reached the output.
	char *text = nullptr;
	size_t length = 0;
	FILE *output = open_memstream(&text, &length);
	ASSERT_NE(output, nullptr);
	FILE *saved = stdout;
	stdout = output;
	std::fputs("rule 1\n", stdout);
	// With flushing off, only flush_stdout inside the first capture writes out "rule 1\n" (length
	// 7), and "rule 2\n" stays buffered through the second capture. Turning flushing on lets the
	// empty third capture write it out, giving 14.
	korvan::set_capture_flushes(false);
	std::string captured = printed([&] {
		std::printf("fragment");
		korvan::detail::flush_stdout(); // as before a message
	});
	const size_t flushed_inside = length;
	std::fputs("rule 2\n", stdout);
	std::string again = printed([] { std::printf("x"); });
	const size_t unflushed = length;
	korvan::set_capture_flushes(true);
	std::string third = printed([] {});
	const size_t flushed = length;
	stdout = saved;
	std::fclose(output);
	std::free(text);

	EXPECT_EQ(captured, "fragment");
	EXPECT_EQ(again, "x");
	EXPECT_EQ(flushed_inside, 7u) << "a message inside a capture writes out the output before it";
	EXPECT_EQ(unflushed, 7u) << "without flushing, rule 2 stays in the buffer";
	EXPECT_EQ(flushed, 14u);
}

} // namespace
