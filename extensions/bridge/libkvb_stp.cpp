// stp match (bridge rules): the fields of a spanning-tree BPDU - type, flags,
// root and sender priority, address and cost, port and the four timers.
// Getopt-style parse; the listing is the print form.  No payload byte takes
// part when rules are compared.
#include "bridge_ext.hpp"

#include <strings.h>

namespace {

// Ranges hold low then high; each address is followed at once by its mask, which parse and print
// reach as field + 6. padding3 puts root_cost at the 4-aligned offset 24 that the asserts check.
struct stp_payload {
	uint8_t type;
	uint8_t padding1[3];
	uint8_t flags;
	uint8_t padding2;
	uint16_t root_prio[2]; // ranges: low, then high; host order
	unsigned char root_addr[6];
	unsigned char root_addr_mask[6];
	uint8_t padding3[2];
	uint32_t root_cost[2];
	uint16_t sender_prio[2];
	unsigned char sender_addr[6];
	unsigned char sender_addr_mask[6];
	uint16_t port[2];
	uint16_t msg_age[2];
	uint16_t max_age[2];
	uint16_t hello_time[2];
	uint16_t forward_delay[2];
	uint16_t bitmask; // bit n: option n of stp_fields
	// Numbered like bitmask; a bit is set for an option given with '!'.
	uint16_t invflags;
};
static_assert(sizeof(stp_payload) == 72);
static_assert(offsetof(stp_payload, flags) == 4);
static_assert(offsetof(stp_payload, root_prio) == 6);
static_assert(offsetof(stp_payload, root_cost) == 24);
static_assert(offsetof(stp_payload, sender_prio) == 32);
static_assert(offsetof(stp_payload, port) == 48);
static_assert(offsetof(stp_payload, forward_delay) == 64);
static_assert(offsetof(stp_payload, bitmask) == 68);

// Chooses how parse writes and print reads the bytes at a field's offset: one byte, two 16-bit
// ends, two 32-bit ends, or an address with its mask.
enum class FieldKind { byte_word, range16, range32, mac };

// A byte option's two names (type: config/tcn, flags: the two flag names).
struct ByteNames {
	const char *low_name; // value low_value
	uint8_t low_value;
	const char *high_name; // value 128
};

// Option n (value code 'a' + n) and where its value goes.
struct StpField {
	const char *option; // without "--"
	FieldKind kind;
	size_t offset;
	const char *error; // the refusal of a bad argument
	// Needed only by byte_word fields, which dereference it; null for the rest.
	const ByteNames *names;
};

// The high name means 128 for both options; a stored byte equal to neither value prints as a plain
// number, so --stp-type 5 lists as 5.
constexpr ByteNames type_names{"config", 0, "tcn"};
constexpr ByteNames flag_names{"topology-change", 1, "topology-change-ack"};

const StpField stp_fields[] = {
	{"stp-type", FieldKind::byte_word, offsetof(stp_payload, type), "Bad --stp-type argument", &type_names},
	{"stp-flags", FieldKind::byte_word, offsetof(stp_payload, flags), "Bad --stp-flags argument", &flag_names},
	{"stp-root-prio", FieldKind::range16, offsetof(stp_payload, root_prio), "Bad --stp-root-prio range", nullptr},
	{"stp-root-addr", FieldKind::mac, offsetof(stp_payload, root_addr), "Bad --stp-root-addr address", nullptr},
	{"stp-root-cost", FieldKind::range32, offsetof(stp_payload, root_cost), "Bad --stp-root-cost range", nullptr},
	{"stp-sender-prio", FieldKind::range16, offsetof(stp_payload, sender_prio), "Bad --stp-sender-prio range",
	 nullptr},
	{"stp-sender-addr", FieldKind::mac, offsetof(stp_payload, sender_addr), "Bad --stp-sender-addr address",
	 nullptr},
	{"stp-port", FieldKind::range16, offsetof(stp_payload, port), "Bad --stp-port-range", nullptr},
	{"stp-msg-age", FieldKind::range16, offsetof(stp_payload, msg_age), "Bad --stp-msg-age range", nullptr},
	{"stp-max-age", FieldKind::range16, offsetof(stp_payload, max_age), "Bad --stp-max-age range", nullptr},
	{"stp-hello-time", FieldKind::range16, offsetof(stp_payload, hello_time), "Bad --stp-hello-time range",
	 nullptr},
	{"stp-forward-delay", FieldKind::range16, offsetof(stp_payload, forward_delay), "Bad --stp-forward-delay range",
	 nullptr},
};
// Twelve fields, so bits 0 to 11 fit the 16-bit bitmask.
constexpr int STP_FIELD_COUNT = sizeof stp_fields / sizeof stp_fields[0];

// Codes run 'a' to 'l' without a gap, which stp_parse's bounds test relies on. --stp-port is 'h',
// bit 7, as the test expects.
const struct option stp_options[] = {
	{"stp-type", required_argument, nullptr, 'a'},
	{"stp-flags", required_argument, nullptr, 'b'},
	{"stp-root-prio", required_argument, nullptr, 'c'},
	{"stp-root-addr", required_argument, nullptr, 'd'},
	{"stp-root-cost", required_argument, nullptr, 'e'},
	{"stp-sender-prio", required_argument, nullptr, 'f'},
	{"stp-sender-addr", required_argument, nullptr, 'g'},
	{"stp-port", required_argument, nullptr, 'h'},
	{"stp-msg-age", required_argument, nullptr, 'i'},
	{"stp-max-age", required_argument, nullptr, 'j'},
	{"stp-hello-time", required_argument, nullptr, 'k'},
	{"stp-forward-delay", required_argument, nullptr, 'l'},
	{nullptr, 0, nullptr, 0},
};

void stp_help()
{
	std::printf("stp options:\n"
		    "--stp-type type                  : BPDU type\n"
		    "--stp-flags flag                 : control flag\n"
		    "--stp-root-prio prio[:prio]      : root priority (16-bit) range\n"
		    "--stp-root-addr address[/mask]   : MAC address of root\n"
		    "--stp-root-cost cost[:cost]      : root cost (32-bit) range\n"
		    "--stp-sender-prio prio[:prio]    : sender priority (16-bit) range\n"
		    "--stp-sender-addr address[/mask] : MAC address of sender\n"
		    "--stp-port port[:port]           : port id (16-bit) range\n"
		    "--stp-msg-age age[:age]          : message age timer (16-bit) range\n"
		    "--stp-max-age age[:age]          : maximum age timer (16-bit) range\n"
		    "--stp-hello-time time[:time]     : hello time timer (16-bit) range\n"
		    "--stp-forward-delay delay[:delay]: forward delay timer (16-bit) range\n"
		    " Recognized BPDU type strings:\n"
		    "   \"config\": configuration BPDU (=0)\n"
		    "   \"tcn\"   : topology change notification BPDU (=0x80)\n"
		    " Recognized control flag strings:\n"
		    "   \"topology-change\"    : topology change flag (0x01)\n"
		    "   \"topology-change-ack\": topology change acknowledgement flag (0x80)");
}

// "n", "lo:hi", ":hi" (from 0) or "lo:" (to max), decimal, hi not below lo.
bool parse_range(const char *text, uint64_t max, uint64_t *lo, uint64_t *hi)
{
	// The copy allows splitting at the first colon. Without one the number is both ends, so '5' is
	// 5:5; an empty side takes its default, so ':100' is 0..100, '100:' is 100..max and ':' alone
	// is 0..max.
	std::string copy = text;
	size_t colon = copy.find(':');
	if (colon == std::string::npos) {
		if (!kvb::whole_number(copy.c_str(), 10, max, lo))
			return false;
		*hi = *lo;
		return true;
	}
	std::string low = copy.substr(0, colon), high = copy.substr(colon + 1);
	*lo = 0;
	*hi = max;
	if (!low.empty() && !kvb::whole_number(low.c_str(), 10, max, lo))
		return false;
	if (!high.empty() && !kvb::whole_number(high.c_str(), 10, max, hi))
		return false;
	// A reversed pair such as 200:100 is refused only after both sides have parsed.
	return *lo <= *hi;
}

// A number 0..255 in any C base, or one of the option's two names.
bool parse_byte_word(const char *text, const ByteNames &names, uint8_t *out)
{
	// A number is tried before the names, and names ignore case, so '0x80', '128' and 'TCN' give
	// the same byte for --stp-type; 256 and unknown words return false.
	uint32_t v;
	if (korvan_strtoui(text, nullptr, &v, 0, 255))
		*out = static_cast<uint8_t>(v);
	else if (strcasecmp(text, names.low_name) == 0)
		*out = names.low_value;
	else if (strcasecmp(text, names.high_name) == 0)
		*out = 128;
	else
		return false;
	return true;
}

// Codes outside 'a'..'l' return 0 so another extension can claim them. The bit goes into the
// caller's seen word (a repeat is refused), into bitmask so print lists the field, and into
// invflags on '!'.
int stp_parse(int c, char **, int invert, uint32_t *seen, const void *, kv_blob **blob)
{
	if (c < 'a' || c >= 'a' + STP_FIELD_COUNT)
		return 0;
	const int n = c - 'a';
	const uint16_t bit = static_cast<uint16_t>(1u << n);
	const StpField &f = stp_fields[n];
	kvb::take_once(seen, bit);
	stp_payload *p = kv::payload<stp_payload>(*blob);
	p->bitmask |= bit;
	if (invert)
		p->invflags |= bit;

	unsigned char *field = reinterpret_cast<unsigned char *>(p) + f.offset;
	uint64_t lo, hi;
	bool good = false;
	switch (f.kind) {
	case FieldKind::byte_word:
		good = parse_byte_word(optarg, *f.names, field);
		break;
	case FieldKind::range16:
		// parse_range already bounds both ends by 0xffff, so the casts lose nothing; memcpy writes
		// through the byte pointer without casting it to a wider type.
		if ((good = parse_range(optarg, 0xffff, &lo, &hi))) {
			const uint16_t range[2] = {static_cast<uint16_t>(lo), static_cast<uint16_t>(hi)};
			std::memcpy(field, range, sizeof range);
		}
		break;
	case FieldKind::range32:
		if ((good = parse_range(optarg, 0xffffffffu, &lo, &hi))) {
			const uint32_t range[2] = {static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)};
			std::memcpy(field, range, sizeof range);
		}
		break;
	case FieldKind::mac:
		// Zero means success; the address goes to field and its mask to field + 6.
		good = korvan_parse_mac_and_mask(optarg, field, field + 6) == 0;
		break;
	}
	// Every kind shares one refusal, the table's text; passing it through "%s" keeps it from being
	// read as a format.
	if (!good)
		KV_PARAM_FAIL("%s", f.error);
	return 1;
}

// Equal ends print as one number, so '5' and '5:5' list alike; an open range lists with its
// filled-in end, ':100' as 0:100, which parses back to the same bytes.
void print_range(uint32_t lo, uint32_t hi)
{
	if (lo == hi)
		std::printf("%u ", lo);
	else
		std::printf("%u:%u ", lo, hi);
}

void stp_print(const void *, const kv_blob *blob, int)
{
	const stp_payload *p = kv::payload<stp_payload>(blob);
	// Fields list in table order, whatever order they were given in, and only those whose bit is
	// set; each ends with a space.
	for (int n = 0; n < STP_FIELD_COUNT; ++n) {
		const uint16_t bit = static_cast<uint16_t>(1u << n);
		if (!(p->bitmask & bit))
			continue;
		const StpField &f = stp_fields[n];
		std::printf("--%s %s", f.option, kvb::bang(p->invflags & bit));
		const unsigned char *field = reinterpret_cast<const unsigned char *>(p) + f.offset;
		switch (f.kind) {
		case FieldKind::byte_word:
			if (*field == f.names->low_value)
				std::printf("%s", f.names->low_name);
			else if (*field == 128)
				std::printf("%s", f.names->high_name);
			else
				std::printf("%d", *field);
			break;
		case FieldKind::range16: {
			uint16_t range[2];
			std::memcpy(range, field, sizeof range);
			print_range(range[0], range[1]);
			break;
		}
		case FieldKind::range32: {
			uint32_t range[2];
			std::memcpy(range, field, sizeof range);
			print_range(range[0], range[1]);
			break;
		}
		case FieldKind::mac:
			korvan_print_mac_and_mask(field, field + 6);
			break;
		}
		std::printf(" ");
	}
}

// No init and no final check are given; the parse only ORs bits into bitmask and invflags.
kv_match stp_match = KV_MATCH(.name = "stp", .family = KV_FAMILY_BRIDGE,
			      .payload_size = kv::payload_size<stp_payload>(), .compare_size = 0, .help = stp_help,
			      .parse_legacy = stp_parse, .print = stp_print, .legacy_options = stp_options);

} // namespace

KV_PLUGIN_INIT(libkvb_stp_init) { kv::register_records(stp_match); }
