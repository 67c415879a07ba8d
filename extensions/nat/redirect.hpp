// redirect.hpp - the REDIRECT target of both families: destination
// translation to the local machine, with an optional port range.  Each
// family's plug-in instantiates these callbacks with its range accessor
// (nat::ipv4_single_range or nat::ipv6_single_range).
#pragma once

#include "nat_range.hpp"

namespace nat::redirect {

enum : uint32_t { ID_TO_PORTS = 0, ID_RANDOM = 1 };

inline const kv_option_entry options[] = {
	{.name = "to-ports", .type = OPT_STRING, .id = ID_TO_PORTS},
	{.name = "random", .type = OPT_NONE, .id = ID_RANDOM},
	{},
};

inline void help()
{
	std::printf("REDIRECT target options:\n"
		    " --to-ports <port>[-<port>]\n"
		    "\t\t\t\tPort (range) to map to.\n"
		    " [--random]\n");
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
inline void read_ports(const kv_option_call *call, uint16_t *min_port, uint16_t *max_port)
{
	const char *arg = call->arg;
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
			kv::bad_value(call);
	} else {
		first = last = korvan_service_to_port(arg, nullptr);
	}
	if (first < 0 || last < 0 || last < first)
		kv::bad_value(call);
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
		read_ports(call, &range.min_port, &range.max_port);
		if (kv::was_seen(call->seen, ID_RANDOM))
			range.flags |= RANGE_RANDOM;
		break;
	case ID_RANDOM:
		if (kv::was_seen(call->seen, ID_TO_PORTS))
			range.flags |= RANGE_RANDOM;
		break;
	}
}

template <typename Single> void print(const void *, const kv_blob *blob, int)
{
	const auto &range = Single::of(blob);
	if (!(range.flags & RANGE_MAP_PORTS))
		return;
	std::printf(" redir ports %s", port_range(range).c_str());
	kv::print_flag_words(range.flags & RANGE_RANDOM, range_flag_words);
}

template <typename Single> void save(const void *, const kv_blob *blob)
{
	const auto &range = Single::of(blob);
	if (!(range.flags & RANGE_MAP_PORTS))
		return;
	std::printf(" --to-ports %s", port_range(range).c_str());
	kv::save_flag_words(range.flags & RANGE_RANDOM, range_flag_words);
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
	kv_xlate_add(xl, "redirect to :%s", port_range(range).c_str());
	if (range.max_port != range.min_port)
		kv_xlate_add(xl, " "); // listings compare this text: a range keeps its blank
	if (range.flags & RANGE_RANDOM)
		kv_xlate_add(xl, " random ");
	return 1;
}

} // namespace nat::redirect
