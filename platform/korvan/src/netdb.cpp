// Numbers, ports and services, addresses and masks, MAC addresses,
// Ethernet types and interface names.
#include "internal.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netdb.h>
#include <string>
#include <utility>
#include <vector>

using korvan::detail::fail;

namespace {

bool to_u64(const char *text, char **end, uint64_t *value, uint64_t min, uint64_t max)
{
	// Null text is refused here, so every caller may pass a null option argument and get false
	// back.
	if (text == nullptr)
		return false;
	// strtoull accepts a sign and leading blanks; numbers here are plain.
	if (!std::isdigit(static_cast<unsigned char>(text[0])))
		return false;
	// Base 0 lets strtoull take C prefixes: "0x10" gives 16 and "010" gives 8. The leading-digit
	// test above already refused "-1", "+1" and " 7".
	char *stop;
	// errno must be cleared first, because strtoull sets it only on overflow and leaves any
	// earlier value in place.
	errno = 0;
	unsigned long long v = std::strtoull(text, &stop, 0);
	if (errno == ERANGE || stop == text)
		return false;
	// With end given, trailing text is allowed: "12abc" yields 12 and *end points at "abc". With
	// end null, the same text is refused.
	if (end != nullptr)
		*end = stop;
	else if (*stop != '\0')
		return false;
	// The range test comes after the trailing-text test, so a bad tail fails even when the number
	// is in range, and *value is written only on success.
	if (v < min || v > max)
		return false;
	*value = v;
	return true;
}

// The well-known Ethernet types, used when the system has no ethertypes file
// or does not know a name.
const korvan_ethertypeent builtin_ethertypes[] = {
	{"IPv4", 0x0800},    {"X25", 0x0805},     {"ARP", 0x0806},    {"FR_ARP", 0x0808},  {"BPQ", 0x08FF},
	{"DEC", 0x6000},     {"DNA_DL", 0x6001},  {"DNA_RC", 0x6002}, {"DNA_RT", 0x6003},  {"LAT", 0x6004},
	{"DIAG", 0x6005},    {"CUST", 0x6006},    {"SCA", 0x6007},    {"TEB", 0x6558},     {"RAW_FR", 0x6559},
	{"RARP", 0x8035},    {"AARP", 0x80F3},    {"ATALK", 0x809B},  {"802_1Q", 0x8100},  {"IPX", 0x8137},
	{"NetBEUI", 0x8191}, {"IPv6", 0x86DD},    {"PPP", 0x880B},    {"ATMMPOA", 0x884C}, {"PPP_DISC", 0x8863},
	{"PPP_SES", 0x8864}, {"ATMFATE", 0x8884}, {"LOOP", 0x9000},   {"802_1AD", 0x88A8}, {"LLDP", 0x88CC},
	{"MPLS_UC", 0x8847}, {"MPLS_MC", 0x8848},
};

} // namespace

extern "C" {

bool korvan_strtoui(const char *text, char **end, uint32_t *value, uint32_t min, uint32_t max)
{
	// min and max widen to 64 bits, so v is checked against a 32-bit max before the narrowing cast
	// and no bits are lost.
	uint64_t v;
	if (!to_u64(text, end, &v, min, max))
		return false;
	*value = static_cast<uint32_t>(v);
	return true;
}

bool korvan_strtoul(const char *text, char **end, uint64_t *value, uint64_t min, uint64_t max)
{
	return to_u64(text, end, value, min, max);
}

int korvan_service_to_port(const char *name, const char *protocol)
{
	if (name == nullptr || *name == '\0')
		return -1;
	// getservbyname reads the services file on every call, and a rule file
	// names the same few services over and over: each answer is kept for
	// the run (the file does not change under a running tool).
	static std::map<std::pair<std::string, std::string>, int> known;
	// A null protocol is keyed as the empty string.
	std::pair<std::string, std::string> key{name, protocol ? protocol : ""};
	if (auto hit = known.find(key); hit != known.end())
		return hit->second;
	// A name that is not found is kept too, as -1, so repeated unknown names also skip the file.
	struct servent *s = getservbyname(name, protocol);
	// s_port holds the port in network order inside an int; it is narrowed and turned to host
	// order.
	int port = s == nullptr ? -1 : ntohs(static_cast<uint16_t>(s->s_port));
	known.emplace(std::move(key), port);
	return port;
}

uint16_t korvan_parse_port(const char *text, const char *protocol)
{
	uint32_t port;
	// A number is tried first, so "80" never reaches the services file. "70000" is out of range,
	// falls through to the service look-up and fails there unless some service has that name.
	if (korvan_strtoui(text, nullptr, &port, 0, 65535))
		return static_cast<uint16_t>(port);
	int service = korvan_service_to_port(text, protocol);
	if (service >= 0)
		return static_cast<uint16_t>(service);
	// exit_err does not return, so the function needs no return after it.
	kv_params->exit_err(KV_PARAMETER_PROBLEM, "invalid port/service `%s' specified", text);
}

const struct in_addr *korvan_numeric_to_ipaddr(const char *text)
{
	// One static result per function: a second call overwrites what the first returned, and a
	// failed parse returns null.
	static struct in_addr addr;
	if (text == nullptr || inet_pton(AF_INET, text, &addr) != 1)
		return nullptr;
	return &addr;
}

const struct in6_addr *korvan_numeric_to_ip6addr(const char *text)
{
	static struct in6_addr addr;
	if (text == nullptr || inet_pton(AF_INET6, text, &addr) != 1)
		return nullptr;
	return &addr;
}

const char *korvan_ipaddr_to_numeric(const struct in_addr *addr)
{
	static char text[INET_ADDRSTRLEN];
	return inet_ntop(AF_INET, addr, text, sizeof text);
}

const char *korvan_ip6addr_to_numeric(const struct in6_addr *addr)
{
	static char text[INET6_ADDRSTRLEN];
	return inet_ntop(AF_INET6, addr, text, sizeof text);
}

} // extern "C"

namespace {

// The name of an address, asked of the resolver once per address and run:
// the question may go to a name server (a round trip per rule, and a
// timeout of seconds when an answer is lost), while a rule file names the
// same addresses over and over.  The text stays at a fixed place for the
// caller, as the static buffer before it did.  An empty text: no name.
template <typename Sockaddr, size_t Size>
const char *cached_host_name(const Sockaddr &sa, const unsigned char (&key)[Size])
{
	// Each template instance has its own map, so IPv4 and IPv6 names are cached apart. The key is
	// the raw address bytes with an explicit length, so zero bytes inside an address are kept.
	static std::map<std::string, std::string> known;
	std::string k(reinterpret_cast<const char *>(key), Size);
	auto hit = known.find(k);
	if (hit == known.end()) {
		char host[NI_MAXHOST];
		std::string name;
		// NI_NAMEREQD makes getnameinfo fail instead of returning the address as text. A failure
		// is stored as an empty name, so an address without a name is also asked only once.
		if (getnameinfo(reinterpret_cast<const sockaddr *>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
				NI_NAMEREQD) == 0)
			name = host;
		hit = known.emplace(std::move(k), std::move(name)).first;
	}
	// Every call copies the cached name into this one buffer, so the pointer returned stays valid
	// only until the next call.
	static char text[NI_MAXHOST];
	std::snprintf(text, sizeof text, "%s", hit->second.c_str());
	return text[0] != '\0' ? text : nullptr;
}

} // namespace

extern "C" {

const char *korvan_ipaddr_to_anyname(const struct in_addr *addr)
{
	struct sockaddr_in sa {};
	sa.sin_family = AF_INET;
	sa.sin_addr = *addr;
	unsigned char key[sizeof(in_addr)];
	std::memcpy(key, addr, sizeof key);
	// A null answer means no name was found, and the numeric text is used instead.
	if (const char *host = cached_host_name(sa, key))
		return host;
	return korvan_ipaddr_to_numeric(addr);
}

const char *korvan_ip6addr_to_anyname(const struct in6_addr *addr)
{
	struct sockaddr_in6 sa {};
	sa.sin6_family = AF_INET6;
	sa.sin6_addr = *addr;
	unsigned char key[sizeof(in6_addr)];
	std::memcpy(key, addr, sizeof key);
	if (const char *host = cached_host_name(sa, key))
		return host;
	return korvan_ip6addr_to_numeric(addr);
}

int korvan_ipmask_to_cidr(const struct in_addr *mask)
{
	uint32_t m = ntohl(mask->s_addr);
	int bits = 0;
	while (bits < 32 && (m & (0x80000000u >> bits)))
		++bits;
	// bits == 0 is handled apart because shifting a 32-bit value by 32 is undefined.
	uint32_t prefix = bits == 0 ? 0 : ~0u << (32 - bits);
	return m == prefix ? bits : -1;
}

int korvan_ip6mask_to_cidr(const struct in6_addr *mask)
{
	int bits = 0;
	bool ended = false;
	// A set bit after the first clear bit means the mask is not a prefix. An all-zero mask gives 0
	// and an all-ones mask gives 128.
	for (int i = 0; i < 128; ++i) {
		bool set = (mask->s6_addr[i / 8] & (0x80 >> (i % 8))) != 0;
		if (set && ended)
			return -1;
		if (set)
			++bits;
		else
			ended = true;
	}
	return bits;
}

const char *korvan_ipmask_to_numeric(const struct in_addr *mask)
{
	static char text[INET_ADDRSTRLEN + 1];
	int cidr = korvan_ipmask_to_cidr(mask);
	if (cidr >= 0)
		std::snprintf(text, sizeof text, "/%d", cidr);
	else
		std::snprintf(text, sizeof text, "/%s", korvan_ipaddr_to_numeric(mask));
	return text;
}

const char *korvan_ip6mask_to_numeric(const struct in6_addr *mask)
{
	static char text[INET6_ADDRSTRLEN + 1];
	int cidr = korvan_ip6mask_to_cidr(mask);
	if (cidr >= 0)
		std::snprintf(text, sizeof text, "/%d", cidr);
	else
		std::snprintf(text, sizeof text, "/%s", korvan_ip6addr_to_numeric(mask));
	return text;
}

void korvan_ipparse_any(const char *text, struct in_addr **addrs, struct in_addr *mask, unsigned int *count)
{
	std::string host = text ? text : "";
	uint32_t m = 0xffffffffu;
	// The mask is read before the host because every resolved address is masked with it below.
	// Without a "/", the mask is all ones.
	if (size_t slash = host.find('/'); slash != std::string::npos) {
		std::string mtext = host.substr(slash + 1);
		host.resize(slash);
		uint32_t bits;
		// A dotted mask is tried first, then a prefix length 0..32; "/8" becomes ff000000.
		if (const in_addr *dotted = korvan_numeric_to_ipaddr(mtext.c_str())) {
			m = ntohl(dotted->s_addr);
		} else if (korvan_strtoui(mtext.c_str(), nullptr, &bits, 0, 32)) {
			m = bits == 0 ? 0 : ~0u << (32 - bits);
		} else {
			fail(KV_PARAMETER_PROBLEM, "invalid mask `%s' specified", mtext.c_str());
		}
	}
	mask->s_addr = htonl(m);

	std::vector<in_addr> found;
	if (const in_addr *numeric = korvan_numeric_to_ipaddr(host.c_str())) {
		found.push_back(*numeric);
	} else {
		addrinfo hints{};
		hints.ai_family = AF_INET;
		// Fixing one socket type keeps getaddrinfo from listing each address once per socket type.
		hints.ai_socktype = SOCK_RAW;
		addrinfo *res = nullptr;
		if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0)
			fail(KV_PARAMETER_PROBLEM, "host/network `%s' not found", host.c_str());
		for (addrinfo *p = res; p; p = p->ai_next)
			found.push_back(reinterpret_cast<sockaddr_in *>(p->ai_addr)->sin_addr);
		freeaddrinfo(res);
	}
	// Masked, without duplicates, in the order found.
	std::vector<in_addr> unique;
	for (in_addr a : found) {
		a.s_addr &= mask->s_addr;
		bool seen = false;
		for (const in_addr &u : unique)
			seen = seen || u.s_addr == a.s_addr;
		if (!seen)
			unique.push_back(a);
	}
	*addrs = static_cast<in_addr *>(korvan_calloc(unique.size(), sizeof(in_addr)));
	std::memcpy(*addrs, unique.data(), unique.size() * sizeof(in_addr));
	*count = static_cast<unsigned int>(unique.size());
}

void korvan_print_mac(const unsigned char *mac)
{
	std::printf("%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

void korvan_print_mac_and_mask(const unsigned char *mac, const unsigned char *mask)
{
	korvan_print_mac(mac);
	static const unsigned char all_ones[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	if (std::memcmp(mask, all_ones, 6) != 0) {
		std::putchar('/');
		korvan_print_mac(mask);
	}
}

} // extern "C"

namespace {

// Six colon-separated groups of one or two hexadecimal digits.
bool parse_mac(const char *text, size_t len, unsigned char *out)
{
	size_t pos = 0;
	for (int i = 0; i < 6; ++i) {
		unsigned int v = 0;
		int digits = 0;
		// At most two digits per group, so "abc:..." stops after "ab". The ':' test then fails on
		// 'c'.
		while (pos < len && std::isxdigit(static_cast<unsigned char>(text[pos])) && digits < 2) {
			char c = text[pos++];
			v = v * 16 + static_cast<unsigned int>(std::isdigit(static_cast<unsigned char>(c))
								       ? c - '0'
								       : std::tolower(c) - 'a' + 10);
			++digits;
		}
		if (digits == 0)
			return false;
		out[i] = static_cast<unsigned char>(v);
		if (i < 5) {
			if (pos >= len || text[pos] != ':')
				return false;
			++pos;
		}
	}
	// The text must be used up exactly, so trailing characters after the sixth group are refused.
	// len stops the parse at a "/".
	return pos == len;
}

} // namespace

extern "C" {

int korvan_parse_mac_and_mask(const char *text, void *mac, void *mask)
{
	if (text == nullptr)
		return -1;
	unsigned char addr[6], m[6];
	const char *slash = std::strchr(text, '/');
	size_t addr_len = slash ? static_cast<size_t>(slash - text) : std::strlen(text);
	// Parsing goes into locals, so mac and mask are left untouched when -1 is returned.
	if (!parse_mac(text, addr_len, addr))
		return -1;
	if (slash) {
		if (!parse_mac(slash + 1, std::strlen(slash + 1), m))
			return -1;
	} else {
		// Without a "/", the mask is all ones and the whole address is compared.
		std::memset(m, 0xff, sizeof m);
	}
	// Address bits outside the mask are cleared: "aa:bb:cc:dd:ee:ff/ff:ff:ff:00:00:00" stores
	// aa:bb:cc:00:00:00.
	for (int i = 0; i < 6; ++i)
		addr[i] &= m[i];
	std::memcpy(mac, addr, 6);
	std::memcpy(mask, m, 6);
	return 0;
}

const struct korvan_ethertypeent *korvan_getethertypebyname(const char *name)
{
	if (name == nullptr)
		return nullptr;
	// The table is searched first and without regard to case, so the file is read only for names
	// the table lacks.
	for (const korvan_ethertypeent &e : builtin_ethertypes)
		if (strcasecmp(e.e_name, name) == 0)
			return &e;

	// Names the system's ethertypes file adds ("NAME HEX [aliases] # ...").
	static korvan_ethertypeent found;
	// A hit from the file is kept in static storage and overwritten by the next file hit. Names
	// longer than 63 characters are cut.
	static char found_name[64];
	FILE *f = std::fopen("/etc/ethertypes", "r");
	if (f == nullptr)
		return nullptr;
	char line[512];
	const korvan_ethertypeent *result = nullptr;
	while (result == nullptr && std::fgets(line, sizeof line, f)) {
		if (char *hash = std::strchr(line, '#'))
			*hash = '\0';
		char *save = nullptr;
		char *ename = strtok_r(line, " \t\r\n", &save);
		char *hex = ename ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
		unsigned long type;
		// Lines whose second word is not a hexadecimal number up to 0xffff are skipped.
		if (hex == nullptr || !korvan::detail::whole_hex(hex, 0xffff, &type))
			continue;
		for (char *word = ename; word; word = strtok_r(nullptr, " \t\r\n", &save)) {
			// Aliases match as well, but the first word of the line is what gets returned.
			// Skipping the hex word keeps a name from matching the number.
			if (word != hex && strcasecmp(word, name) == 0) {
				std::snprintf(found_name, sizeof found_name, "%s", ename);
				found.e_name = found_name;
				found.e_ethertype = static_cast<int>(type);
				result = &found;
				break;
			}
		}
	}
	std::fclose(f);
	return result;
}

void korvan_parse_interface(const char *text, char *name, unsigned char *mask)
{
	size_t len = std::strlen(text);
	std::memset(name, 0, KV_IFNAMSIZ);
	std::memset(mask, 0, KV_IFNAMSIZ);
	// At most 15 characters are allowed, so the zero after the name still fits in the 16-byte
	// mask.
	if (len >= KV_IFNAMSIZ)
		fail(KV_PARAMETER_PROBLEM, "interface name `%s' must be shorter than %d characters", text, KV_IFNAMSIZ);
	for (size_t i = 0; i < len; ++i) {
		unsigned char c = static_cast<unsigned char>(text[i]);
		// A "+" is allowed only as the last character.
		if (c == '/' || std::isspace(c) || (c == '+' && i + 1 != len))
			fail(KV_PARAMETER_PROBLEM, "Invalid interface name `%s'", text);
	}
	std::memcpy(name, text, len);
	// "eth+" sets mask bytes 0..2, so any name starting with "eth" matches. "eth0" sets bytes
	// 0..4, so the zero byte after the name must match too. An empty name leaves the mask all
	// zero.
	if (len > 0 && text[len - 1] == '+') {
		// Wildcard: only the characters before "+" must match.
		std::memset(mask, 0xff, len - 1);
	} else if (len > 0) {
		// The whole name and its terminating zero must match.
		std::memset(mask, 0xff, len + 1);
	}
}

} // extern "C"
