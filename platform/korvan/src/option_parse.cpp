// korvan_option_parse: converts one option argument by its table entry,
// checks min/max, fills the call's value and stores it when the entry asks.
#include "internal.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netdb.h>
#include <string>
#include <strings.h>

using korvan::detail::fail;

namespace {

// Name-to-number pair for the symbol tables below; lookup compares names without regard to case,
// so "ERR" and "err" both give 3.
struct Named {
	const char *name;
	unsigned int value;
};

// Accepted spellings of OPT_TOS_MASK symbols and OPT_SYSLOG_LEVEL names.
const Named tos_symbols[] = {
	{"Minimize-Delay", 0x10}, {"Maximize-Throughput", 0x08}, {"Maximize-Reliability", 0x04},
	{"Minimize-Cost", 0x02},  {"Normal-Service", 0x00},
};
// Several names share one number (emerg and panic give 0, error and err give 3, warning and warn
// give 4), and only the number is kept, so a parsed level cannot tell which spelling was given.
const Named syslog_levels[] = {
	{"emerg", 0},   {"panic", 0}, {"alert", 1},  {"crit", 2}, {"error", 3}, {"err", 3},
	{"warning", 4}, {"warn", 4},  {"notice", 5}, {"info", 6}, {"debug", 7},
};


// Scans the table in order and takes the first case-insensitive match; *value is left untouched
// when nothing matches, so callers must check the result before reading it.
template <size_t N> bool lookup(const Named (&table)[N], const char *name, unsigned int *value)
{
	for (const Named &n : table) {
		if (strcasecmp(n.name, name) == 0) {
			*value = n.value;
			return true;
		}
	}
	return false;
}

// One conversion: the call, the entry, and how to report.
class Converter {
public:
	// A null argument becomes an empty string so messages and parsers can use arg_ freely; run
	// still tells the two apart through call->arg. The "--" name serves only the error messages.
	explicit Converter(kv_option_call *call)
	    : call_(call)
	    , entry_(call->entry)
	    , arg_(call->arg ? call->arg : "")
	    , option_(std::string("--") + call->entry->name)
	{}

	void run();

private:
	// Both reporters are declared noreturn, which is why callers use them as the failure branch
	// and carry straight on with the parsed value afterwards.
	[[noreturn]] void bad_value() const
	{
		korvan_param_act(KV_PARAM_BAD_VALUE, call_->extension_name, option_.c_str(), arg_);
	}
	[[noreturn]] void out_of_range(unsigned long long lo, unsigned long long hi) const
	{
		fail(KV_PARAMETER_PROBLEM, "%s: Value \"%s\" for option \"%s\" is out of range (%llu-%llu)",
		     call_->extension_name, arg_, option_.c_str(), lo, hi);
	}

	// Bounds of a numeric type: the entry's min, and its max unless 0.
	uint64_t upper(uint64_t type_max) const
	{
		// A max of 0 means no bound beyond the type, and a max above the type's range is clipped:
		// with type_max 255 and max 1000 the upper bound is 255.
		return entry_->max != 0 && entry_->max < type_max ? entry_->max : type_max;
	}

	uint64_t number(const std::string &text, uint64_t type_max) const
	{
		uint64_t v;
		// The text is parsed against the full 64-bit range first, so limits are judged by the
		// entry's bounds: "300" for a uint8 entry with min 0 and no max fails as out of range
		// 0-255, not as a bad value.
		if (!korvan_strtoul(text.c_str(), nullptr, &v, 0, UINT64_MAX))
			bad_value();
		if (v < entry_->min || v > upper(type_max))
			out_of_range(entry_->min, upper(type_max));
		return v;
	}

	// "a", "a:b", ":b" or "a:"; returns the value count. The order of the
	// bounds is left to the extension: some refuse a reversed range with
	// their own message, others store it as written.
	uint8_t range(uint64_t type_max, uint64_t *lo, uint64_t *hi) const
	{
		std::string text = arg_;
		// Only the first colon splits the text; everything after it goes to the upper bound's
		// parse.
		size_t colon = text.find(':');
		if (colon == std::string::npos) {
			*lo = *hi = number(text, type_max);
			return 1;
		}
		std::string a = text.substr(0, colon), b = text.substr(colon + 1);
		// An open side takes the entry's min or the clipped max: for UINT16_MAX with min 0 and no
		// max, ":80" gives 0..80 and "80:" gives 80..65535. A bare ":" names no bound and is
		// refused.
		if (a.empty() && b.empty())
			bad_value();
		*lo = a.empty() ? entry_->min : number(a, type_max);
		*hi = b.empty() ? upper(type_max) : number(b, type_max);
		return 2;
	}

	const char *service_protocol() const
	{
		// The service lookup is narrowed to a protocol only when the extension's own name is one
		// of these; any other extension passes null.
		static const char *const known[] = {"tcp", "udp", "sctp", "dccp", "udplite"};
		for (const char *p : known)
			if (std::strcmp(call_->extension_name, p) == 0)
				return p;
		return nullptr;
	}

	uint16_t port(const std::string &text) const
	{
		uint32_t v;
		uint64_t result;
		// Digits are tried first, so "80" never reaches the service database; a name is resolved
		// through korvan_service_to_port, and both results then pass the same entry min/max check.
		if (korvan_strtoui(text.c_str(), nullptr, &v, 0, 65535)) {
			result = v;
		} else {
			int service = korvan_service_to_port(text.c_str(), service_protocol());
			if (service < 0)
				bad_value();
			result = static_cast<uint64_t>(service);
		}
		if (result < entry_->min || result > upper(65535))
			out_of_range(entry_->min, upper(65535));
		return static_cast<uint16_t>(result);
	}

	void host_address(const std::string &text, kv_inet_addr *out) const;
	void prefix_mask(unsigned int bits, kv_inet_addr *mask) const;
	unsigned int address_bits() const { return korvan::detail::rule_family() == KV_FAMILY_IPV6 ? 128 : 32; }

	void store(const void *bytes, size_t width) const;
	void store_swapped16(const uint16_t *values, size_t count) const;
	void store_swapped32(const uint32_t *values, size_t count) const;

	kv_option_call *call_;
	const kv_option_entry *entry_;
	const char *arg_;
	std::string option_;
};

// A literal address of the current rule family is tried first, then a name lookup restricted to
// that family, of which only the first result is used. out is zeroed first so bytes the address
// does not fill stay zero.
void Converter::host_address(const std::string &text, kv_inet_addr *out) const
{
	std::memset(out, 0, sizeof *out);
	int af = korvan::detail::rule_family() == KV_FAMILY_IPV6 ? AF_INET6 : AF_INET;
	if (inet_pton(af, text.c_str(), out) == 1)
		return;
	addrinfo hints{};
	hints.ai_family = af;
	// Setting a socket type keeps getaddrinfo from returning the same address once per socket
	// type.
	hints.ai_socktype = SOCK_RAW;
	addrinfo *res = nullptr;
	if (text.empty() || getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
		fail(KV_PARAMETER_PROBLEM, "%s: host/network `%s' not found", call_->extension_name, text.c_str());
	if (af == AF_INET)
		out->in = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
	else
		out->in6 = reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_addr;
	freeaddrinfo(res);
}

// Sets the leading bits, most significant first, byte by byte: bits 20 gives ff ff f0 00. Callers
// keep bits within 32 or 128 through address_bits.
void Converter::prefix_mask(unsigned int bits, kv_inet_addr *mask) const
{
	std::memset(mask, 0, sizeof *mask);
	unsigned char *bytes = reinterpret_cast<unsigned char *>(mask);
	for (unsigned int i = 0; i < bits; ++i)
		bytes[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
}

// Writes nothing without OPTF_STORE; a wider value is cut to store_size bytes, so an OPT_HOST
// entry with a 4-byte field receives only the first 4 bytes, and the copy lands at store_offset in
// call->payload.
void Converter::store(const void *bytes, size_t width) const
{
	if (!(entry_->flags & OPTF_STORE))
		return;
	if (entry_->store_size < width)
		width = entry_->store_size;
	// Never write past the payload the blob really has.
	if (call_->blob && *call_->blob) {
		// This bound is checked only when a blob is attached; the payload is the blob's size less
		// its header.
		size_t capacity = (*call_->blob)->blob_size - KV_BLOB_HEADER_SIZE;
		if (entry_->store_offset + width > capacity)
			fail(KV_OTHER_PROBLEM, "%s: option \"%s\" stores outside the payload", call_->extension_name,
			     option_.c_str());
	}
	std::memcpy(static_cast<unsigned char *>(call_->payload) + entry_->store_offset, bytes, width);
}

void Converter::store_swapped16(const uint16_t *values, size_t count) const
{
	// Room for two values, the most any caller passes (the range types).
	uint16_t out[2];
	for (size_t i = 0; i < count; ++i)
		out[i] = entry_->flags & OPTF_NETWORK_ORDER ? htons(values[i]) : values[i];
	store(out, count * sizeof(uint16_t));
}

void Converter::store_swapped32(const uint32_t *values, size_t count) const
{
	uint32_t out[2];
	for (size_t i = 0; i < count; ++i)
		out[i] = entry_->flags & OPTF_NETWORK_ORDER ? htonl(values[i]) : values[i];
	store(out, count * sizeof(uint32_t));
}

void Converter::run()
{
	// The value is cleared and the count set to 1 before the switch, so types that fill only part
	// of the value leave the rest zero, and the range types replace the count.
	kv_option_value &v = call_->value;
	std::memset(&v, 0, sizeof v);
	call_->value_count = 1;
	// Only OPT_NONE may lack an argument; the empty-string fallback is never parsed for the
	// others.
	if (entry_->type != OPT_NONE && call_->arg == nullptr)
		fail(KV_PARAMETER_PROBLEM, "%s: option \"%s\" requires an argument", call_->extension_name,
		     option_.c_str());

	switch (entry_->type) {
	case OPT_NONE:
		call_->value_count = 0;
		return;
	case OPT_UINT8:
		v.u8 = static_cast<uint8_t>(number(arg_, UINT8_MAX));
		store(&v.u8, 1);
		return;
	case OPT_UINT16:
		v.u16 = static_cast<uint16_t>(number(arg_, UINT16_MAX));
		store_swapped16(&v.u16, 1);
		return;
	case OPT_UINT32:
		v.u32 = static_cast<uint32_t>(number(arg_, UINT32_MAX));
		store_swapped32(&v.u32, 1);
		return;
	case OPT_UINT16_RANGE: {
		uint64_t lo, hi;
		// range gives 1 for a single value and 2 for the colon form; both bounds are stored either
		// way, so "80" stores 80..80.
		call_->value_count = range(UINT16_MAX, &lo, &hi);
		v.u16_range[0] = static_cast<uint16_t>(lo);
		v.u16_range[1] = static_cast<uint16_t>(hi);
		store_swapped16(v.u16_range, 2);
		return;
	}
	case OPT_UINT32_RANGE: {
		uint64_t lo, hi;
		call_->value_count = range(UINT32_MAX, &lo, &hi);
		v.u32_range[0] = static_cast<uint32_t>(lo);
		v.u32_range[1] = static_cast<uint32_t>(hi);
		store_swapped32(v.u32_range, 2);
		return;
	}
	case OPT_UINT64_RANGE: {
		uint64_t lo, hi;
		call_->value_count = range(UINT64_MAX, &lo, &hi);
		v.u64_range[0] = lo;
		v.u64_range[1] = hi;
		store(v.u64_range, sizeof v.u64_range);
		return;
	}
	case OPT_DOUBLE: {
		char *end;
		// The whole text must be consumed and give a finite number, so "1e999" (infinite) is
		// refused. Bounds compare as doubles against the integer min and max, with max 0 meaning
		// no upper limit.
		double d = std::strtod(arg_, &end);
		if (end == arg_ || *end != '\0' || !std::isfinite(d))
			bad_value();
		if (d < entry_->min || (entry_->max != 0 && d > entry_->max))
			out_of_range(entry_->min, entry_->max);
		v.dbl = d;
		store(&v.dbl, sizeof v.dbl);
		return;
	}
	case OPT_STRING: {
		// Here min and max count characters; with OPTF_STORE the text plus its terminating zero
		// must fit store_size, so a 16-byte field takes at most 15 characters.
		size_t len = std::strlen(arg_);
		if (len < entry_->min)
			fail(KV_PARAMETER_PROBLEM, "%s: option \"%s\" needs at least %u characters",
			     call_->extension_name, option_.c_str(), entry_->min);
		if (entry_->max != 0 && len > entry_->max)
			fail(KV_PARAMETER_PROBLEM, "%s: option \"%s\" takes at most %u characters",
			     call_->extension_name, option_.c_str(), entry_->max);
		if (entry_->flags & OPTF_STORE) {
			if (len + 1 > entry_->store_size)
				fail(KV_PARAMETER_PROBLEM, "%s: option \"%s\" takes at most %llu characters",
				     call_->extension_name, option_.c_str(),
				     static_cast<unsigned long long>(entry_->store_size ? entry_->store_size - 1 : 0));
			store(arg_, len + 1);
		}
		return;
	}
	case OPT_TOS_MASK: {
		// Without a slash the whole text is the value and the mask stays 0xff; symbols are tried
		// only in the plain form, so "Minimize-Delay/0x3f" must parse as a number and fails. Value
		// and mask go only into the call's value.
		std::string text = arg_, value_text = text, mask_text;
		size_t slash = text.find('/');
		if (slash != std::string::npos) {
			value_text = text.substr(0, slash);
			mask_text = text.substr(slash + 1);
		}
		unsigned int symbol;
		uint32_t value, mask = 0xff;
		if (slash == std::string::npos && lookup(tos_symbols, arg_, &symbol)) {
			// A symbol sets the bits the entry's max names (the TOS field
			// without its precedence part in revision 1).
			value = symbol;
			mask = entry_->max != 0 && entry_->max <= 0xff ? entry_->max : 0xff;
		} else {
			if (!korvan_strtoui(value_text.c_str(), nullptr, &value, 0, 0xff))
				bad_value();
			if (slash != std::string::npos && !korvan_strtoui(mask_text.c_str(), nullptr, &mask, 0, 0xff))
				bad_value();
		}
		v.tos.value = static_cast<uint8_t>(value);
		v.tos.mask = static_cast<uint8_t>(mask);
		return;
	}
	case OPT_MARK_MASK32: {
		std::string text = arg_, value_text = text, mask_text;
		size_t slash = text.find('/');
		if (slash != std::string::npos) {
			value_text = text.substr(0, slash);
			mask_text = text.substr(slash + 1);
		}
		// Same split with 32-bit limits: "0x1/0xff" gives value 1 and mask 0xff, while "7" gives
		// mask 0xffffffff.
		uint32_t value, mask = 0xffffffffu;
		if (!korvan_strtoui(value_text.c_str(), nullptr, &value, 0, UINT32_MAX))
			bad_value();
		if (slash != std::string::npos && !korvan_strtoui(mask_text.c_str(), nullptr, &mask, 0, UINT32_MAX))
			bad_value();
		v.mark.value = value;
		v.mark.mask = mask;
		return;
	}
	case OPT_SYSLOG_LEVEL: {
		uint32_t level;
		unsigned int named;
		// Digits 0 to 7 are tried before names, and names match case-insensitively, so "Warn"
		// gives 4.
		if (korvan_strtoui(arg_, nullptr, &level, 0, 7))
			v.u8 = static_cast<uint8_t>(level);
		else if (lookup(syslog_levels, arg_, &named))
			v.u8 = static_cast<uint8_t>(named);
		else
			bad_value();
		store(&v.u8, 1);
		return;
	}
	case OPT_HOST:
		host_address(arg_, &v.host.addr);
		store(&v.host.addr, sizeof v.host.addr);
		return;
	case OPT_HOST_MASK: {
		std::string text = arg_;
		size_t slash = text.find('/');
		unsigned int bits = address_bits();
		// With no slash, substr(0, npos) takes the whole text.
		host_address(text.substr(0, slash), &v.host.addr);
		if (slash == std::string::npos) {
			prefix_mask(bits, &v.host.mask);
			v.host.prefix_len = static_cast<uint8_t>(bits);
		} else {
			std::string mask_text = text.substr(slash + 1);
			uint32_t prefix;
			int af = bits == 128 ? AF_INET6 : AF_INET;
			if (korvan_strtoui(mask_text.c_str(), nullptr, &prefix, 0, bits)) {
				prefix_mask(prefix, &v.host.mask);
				v.host.prefix_len = static_cast<uint8_t>(prefix);
			} else if (inet_pton(af, mask_text.c_str(), &v.host.mask) == 1) {
				int cidr = af == AF_INET ? korvan_ipmask_to_cidr(&v.host.mask.in)
							 : korvan_ip6mask_to_cidr(&v.host.mask.in6);
				// When the mask converter returns a negative value, prefix_len is set to 0xff
				// while the mask bytes are kept as given.
				v.host.prefix_len = static_cast<uint8_t>(cidr < 0 ? 0xff : cidr);
			} else {
				bad_value();
			}
		}
		return;
	}
	case OPT_PROTOCOL: {
		uint32_t number;
		// Digits first, then "all" as protocol 0, then the protocol database through
		// protocol_number's cache; the result then passes the entry's min/max.
		if (korvan_strtoui(arg_, nullptr, &number, 0, 255)) {
			v.u8 = static_cast<uint8_t>(number);
		} else if (strcasecmp(arg_, "all") == 0) {
			v.u8 = 0;
		} else {
			int number_of_name = korvan::detail::protocol_number(arg_);
			if (number_of_name < 0 || number_of_name > 255)
				bad_value();
			v.u8 = static_cast<uint8_t>(number_of_name);
		}
		if (v.u8 < entry_->min || v.u8 > upper(255))
			out_of_range(entry_->min, upper(255));
		store(&v.u8, 1);
		return;
	}
	case OPT_PORT:
		v.u16 = port(arg_);
		store_swapped16(&v.u16, 1);
		return;
	case OPT_PORT_RANGE: {
		std::string text = arg_;
		size_t colon = text.find(':');
		if (colon == std::string::npos) {
			v.port_range[0] = v.port_range[1] = port(text);
		} else {
			std::string a = text.substr(0, colon), b = text.substr(colon + 1);
			// Open sides take 0 and 65535 directly, without port's min/max check; the count
			// becomes 2 only in the colon form, and unlike the generic ranges a reversed pair is
			// refused here.
			v.port_range[0] = a.empty() ? 0 : port(a);
			v.port_range[1] = b.empty() ? 65535 : port(b);
			call_->value_count = 2;
			if (v.port_range[0] > v.port_range[1])
				fail(KV_PARAMETER_PROBLEM, "%s: Range \"%s\" for option \"%s\" has its bounds reversed",
				     call_->extension_name, arg_, option_.c_str());
		}
		store_swapped16(v.port_range, 2);
		return;
	}
	case OPT_PREFIX_LEN_MASK: {
		// The prefix length is bounded by the family's width, at most 32 for IPv4, and is stored
		// as a mask rather than as a number.
		uint32_t bits = static_cast<uint32_t>(number(arg_, address_bits()));
		prefix_mask(bits, &v.host.mask);
		v.host.prefix_len = static_cast<uint8_t>(bits);
		store(&v.host.mask, sizeof v.host.mask);
		return;
	}
	case OPT_ETHER_MAC: {
		unsigned char mask[6];
		// A slash is refused before the shared MAC parser runs, so this type takes an address only
		// and the parsed mask is dropped.
		if (std::strchr(arg_, '/') != nullptr || korvan_parse_mac_and_mask(arg_, v.mac, mask) != 0)
			bad_value();
		store(v.mac, sizeof v.mac);
		return;
	}
	default:
		fail(KV_OTHER_PROBLEM, "%s: option \"%s\" has the unknown type %u", call_->extension_name,
		     option_.c_str(), entry_->type);
	}
}

} // namespace

int korvan::detail::protocol_number(const char *name)
{
	// Names are cached lowercased, failures included as -1, so each distinct name reaches
	// getprotobyname once.
	static std::map<std::string, int> known;
	std::string lower = name;
	for (char &c : lower)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	if (auto hit = known.find(lower); hit != known.end())
		return hit->second;
	const protoent *p = getprotobyname(lower.c_str());
	const int number = p == nullptr ? -1 : p->p_proto;
	known.emplace(std::move(lower), number);
	return number;
}

extern "C" void korvan_option_parse(struct kv_option_call *call)
{
	// A call without an entry or an entry name is refused before Converter reads entry->name.
	if (call == nullptr || call->entry == nullptr || call->entry->name == nullptr)
		fail(KV_OTHER_PROBLEM, "option parse without an option entry");
	Converter(call).run();
}
