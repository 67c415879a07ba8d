// masquerade.hpp - the MASQUERADE target of both families: source translation
// to the outgoing interface's address, with an optional port range.  Each
// family's plug-in instantiates these callbacks with its range accessor
// (nat::ipv4_single_range or nat::ipv6_single_range).
#pragma once

#include "nat_range.hpp"

namespace nat::masquerade {

enum : uint32_t { ID_TO_PORTS = 0, ID_RANDOM = 1, ID_RANDOM_FULLY = 2 };

// The flags MASQUERADE sets and lists.
constexpr uint32_t MASQUERADE_FLAGS = RANGE_RANDOM | RANGE_RANDOM_FULLY;

inline const kv_option_entry options[] = {
	{.name = "to-ports", .type = OPT_STRING, .id = ID_TO_PORTS},
	{.name = "random", .type = OPT_NONE, .id = ID_RANDOM},
	{.name = "random-fully", .type = OPT_NONE, .id = ID_RANDOM_FULLY},
	{},
};

inline void help()
{
	std::printf("MASQUERADE target options:\n"
		    " --to-ports <port>[-<port>]\n"
		    "\t\t\t\tPort (range) to map to.\n"
		    " --random\n"
		    "\t\t\t\tRandomize source port.\n"
		    " --random-fully\n"
		    "\t\t\t\tFully randomize source port.\n");
}

// "port" or "port-port", numbers only (0 allowed); anything else is a bad value.
inline void read_ports(const kv_option_call *call, uint16_t *min_port, uint16_t *max_port)
{
	const char *arg = call->arg;
	uint32_t first, last;
	char *end;
	if (!korvan_strtoui(arg, &end, &first, 0, 65535))
		kv::bad_value(call);
	if (*end == '\0') {
		last = first;
	} else if (*end != '-' || !korvan_strtoui(end + 1, nullptr, &last, 0, 65535) || last < first) {
		kv::bad_value(call);
	}
	*min_port = htons(static_cast<uint16_t>(first));
	*max_port = htons(static_cast<uint16_t>(last));
}

template <typename Single> void parse(kv_option_call *call)
{
	korvan_option_parse(call);
	auto &range = Single::of(call->payload);
	switch (call->entry->id) {
	case ID_TO_PORTS:
		require_port_protocol(call->entry_context, Single::family);
		range.flags |= RANGE_MAP_PORTS;
		read_ports(call, &range.min_port, &range.max_port);
		break;
	case ID_RANDOM:
		range.flags |= RANGE_RANDOM;
		break;
	case ID_RANDOM_FULLY:
		range.flags |= RANGE_RANDOM_FULLY;
		break;
	}
}

template <typename Single> void print(const void *, const kv_blob *blob, int)
{
	const auto &range = Single::of(blob);
	if (range.flags & RANGE_MAP_PORTS)
		std::printf(" masq ports: %s", port_range(range).c_str());
	kv::print_flag_words(range.flags & MASQUERADE_FLAGS, range_flag_words);
}

template <typename Single> void save(const void *, const kv_blob *blob)
{
	const auto &range = Single::of(blob);
	if (range.flags & RANGE_MAP_PORTS)
		std::printf(" --to-ports %s", port_range(range).c_str());
	kv::save_flag_words(range.flags & MASQUERADE_FLAGS, range_flag_words);
}

// The IPv6 text puts one more blank in front of "random-fully" than the IPv4
// text; listings compare these texts, so each family keeps its own.
template <typename Single> int translate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const auto &range = Single::of(params->blob);
	kv_xlate_add(xl, "masquerade");
	if (range.flags & RANGE_MAP_PORTS)
		kv_xlate_add(xl, " to :%s", port_range(range).c_str());
	kv_xlate_add(xl, " ");
	if (range.flags & RANGE_RANDOM)
		kv_xlate_add(xl, "random ");
	if (Single::family == KV_FAMILY_IPV6)
		kv_xlate_add(xl, " ");
	if (range.flags & RANGE_RANDOM_FULLY)
		kv_xlate_add(xl, "random-fully ");
	return 1;
}

} // namespace nat::masquerade
