// among match (bridge rules): the frame's source or destination MAC address,
// optionally with its IPv4 address, is one of a list given on the command
// line or read from a one-line file.  The payload grows with the lists, so
// the parse replaces the blob.  Getopt-style parse; the listing is the print
// form.
#include "bridge_ext.hpp"

#include <algorithm>
#include <fcntl.h>
#include <netinet/ether.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The fixed part; the pairs follow it, source pairs first.
struct among_payload {
	uint64_t src_count;
	uint8_t src_invert;
	uint8_t src_has_ip;
	uint8_t padding1[6];
	uint64_t dst_count;
	uint8_t dst_invert;
	uint8_t dst_has_ip;
	uint8_t padding2[6];
};
static_assert(sizeof(among_payload) == 32);
static_assert(offsetof(among_payload, dst_count) == 16);

struct among_pair {
	unsigned char mac[6];
	uint8_t padding[2];
	uint32_t ip; // network order; 0 = any address
};
static_assert(sizeof(among_pair) == 12);
static_assert(offsetof(among_pair, ip) == 8);

constexpr size_t FIXED_BLOB_SIZE = KV_BLOB_HEADER_SIZE + sizeof(among_payload);
// blob_size is 16 bits wide: the pairs of both lists together fit below it.
constexpr size_t MAX_PAIRS = (0xffff - FIXED_BLOB_SIZE) / sizeof(among_pair);

enum : int { OPT_DST = '1', OPT_SRC = '2', OPT_DST_FILE = '3', OPT_SRC_FILE = '4' };
// One list of each kind: the list option and its file option share a bit.
enum : uint32_t { SEEN_DST = 0x01, SEEN_SRC = 0x02 };

const struct option among_options[] = {
	{"among-dst", required_argument, nullptr, OPT_DST},
	{"among-src", required_argument, nullptr, OPT_SRC},
	{"among-dst-file", required_argument, nullptr, OPT_DST_FILE},
	{"among-src-file", required_argument, nullptr, OPT_SRC_FILE},
	{nullptr, 0, nullptr, 0},
};

void among_help()
{
	std::printf("`among' options:\n"
		    "--among-dst      [!] list      : matches if ether dst is in list\n"
		    "--among-src      [!] list      : matches if ether src is in list\n"
		    "--among-dst-file [!] file      : obtain dst list from file\n"
		    "--among-src-file [!] file      : obtain src list from file\n"
		    "list has form:\n"
		    " xx:xx:xx:xx:xx:xx[=ip.ip.ip.ip],yy:yy:yy:yy:yy:yy[=ip.ip.ip.ip],...,zz:zz:zz:zz:zz:zz[=ip.ip.ip."
		    "ip][,]\n"
		    "Things in brackets are optional.\n"
		    "If you want to allow two (or more) IP addresses to one MAC address, you\n"
		    "can specify two (or more) pairs with the same MAC, e.g.\n"
		    " 00:00:00:fa:eb:fe=153.19.120.250,00:00:00:fa:eb:fe=192.168.0.1\n");
}

// The one line of a list file, without its newline.
std::string read_list_file(const char *path)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		KV_PARAM_FAIL("Couldn't open file '%s'", path);
	struct stat st;
	if (fstat(fd, &st) != 0) {
		int err = errno;
		close(fd);
		KV_PARAM_FAIL("fstat(%s) failed: '%s'", path, std::strerror(err));
	}
	size_t size = static_cast<size_t>(st.st_size);
	if (size == 0) {
		close(fd);
		KV_PARAM_FAIL("File should end with a newline");
	}
	void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	close(fd);
	if (map == MAP_FAILED)
		KV_PARAM_FAIL("Couldn't map file to memory");
	const char *text = static_cast<const char *>(map);
	const bool ends_with_newline = text[size - 1] == '\n';
	const bool one_newline = std::memchr(text, '\n', size) == text + size - 1;
	std::string line(text, size - 1);
	munmap(map, size);
	if (!ends_with_newline)
		KV_PARAM_FAIL("File should end with a newline");
	if (!one_newline)
		KV_PARAM_FAIL("File should only contain one line");
	return line;
}

among_pair parse_pair(const std::string &element)
{
	among_pair pair{};
	std::string mac = element;
	if (size_t eq = element.find('='); eq != std::string::npos) {
		std::string ip = element.substr(eq + 1);
		mac.resize(eq);
		if (!kvb::dotted_quad(ip.c_str(), reinterpret_cast<unsigned char *>(&pair.ip)))
			KV_PARAM_FAIL("Invalid IP address '%s'\n", ip.c_str());
	}
	const ether_addr *addr = ether_aton(mac.c_str());
	if (addr == nullptr)
		KV_PARAM_FAIL("Invalid MAC address '%s'\n", mac.c_str());
	std::memcpy(pair.mac, addr->ether_addr_octet, sizeof pair.mac);
	return pair;
}

// The pairs of a list in ascending byte order; empty elements (",," or a
// trailing comma) name no pair and are skipped.
std::vector<among_pair> parse_list(const std::string &list)
{
	std::vector<among_pair> pairs;
	for (const std::string &element : kv::split_list(list.c_str()))
		if (!element.empty())
			pairs.push_back(parse_pair(element));
	// Stable: of equal pairs, the one written first stays first.
	std::stable_sort(pairs.begin(), pairs.end(),
			 [](const among_pair &a, const among_pair &b) { return std::memcmp(&a, &b, sizeof a) < 0; });
	return pairs;
}

const among_pair *pairs_of(const kv_blob *blob)
{
	return reinterpret_cast<const among_pair *>(reinterpret_cast<const unsigned char *>(blob) + FIXED_BLOB_SIZE);
}

int among_parse(int c, char **, int invert, uint32_t *seen, const void *, kv_blob **blob)
{
	if (c < OPT_DST || c > OPT_SRC_FILE)
		return 0;
	const bool source = c == OPT_SRC || c == OPT_SRC_FILE;
	kvb::take_once(seen, source ? SEEN_SRC : SEEN_DST);
	const std::string list = c == OPT_SRC_FILE || c == OPT_DST_FILE ? read_list_file(optarg) : optarg;
	const std::vector<among_pair> pairs = parse_list(list);
	if (pairs.empty())
		return 0;

	const among_payload *old = kv::payload<among_payload>(*blob);
	// The other list, already in the blob, keeps its pairs.
	const among_pair *old_pairs = pairs_of(*blob);
	std::vector<among_pair> src(old_pairs, old_pairs + old->src_count);
	std::vector<among_pair> dst(old_pairs + old->src_count, old_pairs + old->src_count + old->dst_count);
	(source ? src : dst) = pairs;
	if (src.size() + dst.size() > MAX_PAIRS)
		KV_PARAM_FAIL("Too many addresses in the among lists (at most %zu)", MAX_PAIRS);

	const size_t size = FIXED_BLOB_SIZE + sizeof(among_pair) * (src.size() + dst.size());
	auto *grown = static_cast<kv_blob *>(korvan_calloc(1, size));
	std::memcpy(grown, *blob, FIXED_BLOB_SIZE);
	grown->blob_size = static_cast<uint16_t>(size);
	among_payload *p = kv::payload<among_payload>(grown);
	const uint8_t has_ip = list.find('=') != std::string::npos ? 1 : 0;
	if (source) {
		p->src_count = src.size();
		p->src_invert = invert ? 1 : 0;
		p->src_has_ip = has_ip;
	} else {
		p->dst_count = dst.size();
		p->dst_invert = invert ? 1 : 0;
		p->dst_has_ip = has_ip;
	}
	auto *out = reinterpret_cast<among_pair *>(reinterpret_cast<unsigned char *>(grown) + FIXED_BLOB_SIZE);
	std::copy(src.begin(), src.end(), out);
	std::copy(dst.begin(), dst.end(), out + src.size());

	std::free(*blob);
	*blob = grown;
	return 1;
}

// has_ip: the list was given with addresses.  When every address of such a
// list is 0.0.0.0, the first is written anyway, so that the listing (which
// is also the saved rule) reads back as a list with addresses.
void print_list(const char *label, const among_pair *pairs, uint64_t count, bool invert, bool has_ip)
{
	std::printf("%s%s", label, kvb::bang(invert));
	const bool any_ip = std::any_of(pairs, pairs + count, [](const among_pair &pair) { return pair.ip != 0; });
	for (uint64_t i = 0; i < count; ++i) {
		ether_addr addr;
		std::memcpy(addr.ether_addr_octet, pairs[i].mac, sizeof pairs[i].mac);
		std::printf("%s%s", i ? "," : "", ether_ntoa(&addr));
		if (pairs[i].ip != 0 || (has_ip && !any_ip && i == 0)) {
			in_addr ip{pairs[i].ip};
			std::printf("=%s", korvan_ipaddr_to_numeric(&ip));
		}
	}
	std::printf(" ");
}

void among_print(const void *, const kv_blob *blob, int)
{
	const among_payload *p = kv::payload<among_payload>(blob);
	// A blob read back from the kernel may claim more pairs than it holds.
	const uint64_t held = (blob->blob_size - FIXED_BLOB_SIZE) / sizeof(among_pair);
	const uint64_t src = std::min<uint64_t>(p->src_count, held);
	const uint64_t dst = std::min<uint64_t>(p->dst_count, held - src);
	if (src != 0)
		print_list("--among-src ", pairs_of(blob), src, p->src_invert, p->src_has_ip);
	if (dst != 0)
		print_list("--among-dst ", pairs_of(blob) + src, dst, p->dst_invert, p->dst_has_ip);
}

kv_match among_match =
	KV_MATCH(.name = "among", .family = KV_FAMILY_BRIDGE, KV_PAYLOAD(among_payload), .help = among_help,
		 .parse_legacy = among_parse, .print = among_print, .legacy_options = among_options);

} // namespace

KV_PLUGIN_INIT(libkvb_among_init) { kv::register_records(among_match); }
