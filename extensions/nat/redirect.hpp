// redirect.hpp - the REDIRECT target of both families: destination
// translation to the local machine, with an optional port range.  Each
// family's plug-in instantiates these callbacks with its range accessor
// (nat::ipv4_single_range or nat::ipv6_single_range).
#pragma once

#include "nat_range.hpp"

namespace nat::redirect {

enum : uint32_t { ID_TO_PORTS = 0, ID_RANDOM = 1 };

inline const kv_option_entry options[] = {
	{.name = "to-ports", .type = OPT_STRING, .id = ID_TO_PORTS, .excludes = 0, .requires_ = 0, .flags = 0,
	 .store_offset = 0, .store_size = 0, .min = 0, .max = 0},
	{.name = "random", .type = OPT_NONE, .id = ID_RANDOM, .excludes = 0, .requires_ = 0, .flags = 0,
	 .store_offset = 0, .store_size = 0, .min = 0, .max = 0},
	{},
};

inline void help()
{
	std::printf("REDIRECT target options:\n"
		    " --to-ports <port>[-<port>]\n"
		    "\t\t\t\tPort (range) to map to.\n"
		    " [--random]\n");
}

[[noreturn]] inline void bad_ports(const char *arg)
{
	korvan_param_act(KV_PARAM_BAD_VALUE, "REDIRECT", "--to-ports", arg);
}

// A port number, else a service name (any protocol); -1 when neither.
inline long port_or_service(const char *text)
{
	uint32_t port;
	if (korvan_strtoui(text, nullptr, &port, 0, 65535))
		return port;
	return korvan_service_to_port(text, nullptr);
}

// "port" or "port-port" of numbers; a service name stands for a single
// port, or for the second port of a range.
inline void read_ports(const char *arg, uint16_t *min_port, uint16_t *max_port)
{
	uint32_t number;
	char *end;
	long first, last;
	if (korvan_strtoui(arg, &end, &number, 0, 65535)) {
		first = number;
		if (*end == '\0')
			last = first;
		else if (*end == '-')
			last = port_or_service(end + 1);
		else
			bad_ports(arg);
	} else {
		first = last = korvan_service_to_port(arg, nullptr);
	}
	if (first < 0 || last < 0 || last < first)
		bad_ports(arg);
	*min_port = htons(static_cast<uint16_t>(first));
	*max_port = htons(static_cast<uint16_t>(last));
}

// --random counts only together with --to-ports, in either order.
template <typename Single> void parse(kv_option_call *call)
{
	korvan_option_parse(call);
	auto &range = Single::of(call->payload);
	switch (call->entry->id) {
	case ID_TO_PORTS:
		require_port_protocol(call->entry_context, Single::family);
		range.flags |= RANGE_MAP_PORTS;
		read_ports(call->arg, &range.min_port, &range.max_port);
		if (call->seen & (1u << ID_RANDOM))
			range.flags |= RANGE_RANDOM;
		break;
	case ID_RANDOM:
		if (call->seen & (1u << ID_TO_PORTS))
			range.flags |= RANGE_RANDOM;
		break;
	}
}

template <typename Single> void print(const void *, const kv_blob *blob, int)
{
	const auto &range = Single::of(blob);
	if (!(range.flags & RANGE_MAP_PORTS))
		return;
	std::printf(" redir ports ");
	print_port_range(range);
	if (range.flags & RANGE_RANDOM)
		std::printf(" random");
}

template <typename Single> void save(const void *, const kv_blob *blob)
{
	const auto &range = Single::of(blob);
	if (!(range.flags & RANGE_MAP_PORTS))
		return;
	std::printf(" --to-ports ");
	print_port_range(range);
	if (range.flags & RANGE_RANDOM)
		std::printf(" --random");
}

// Without a port range the statement stands alone: the packet is still
// redirected, to its own destination port.
template <typename Single> int translate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const auto &range = Single::of(params->blob);
	if (!(range.flags & RANGE_MAP_PORTS)) {
		kv_xlate_add(xl, "redirect");
		return 1;
	}
	kv_xlate_add(xl, "redirect to :%hu", ntohs(range.min_port));
	if (range.max_port != range.min_port)
		kv_xlate_add(xl, "-%hu ", ntohs(range.max_port));
	if (range.flags & RANGE_RANDOM)
		kv_xlate_add(xl, " random ");
	return 1;
}

} // namespace nat::redirect
