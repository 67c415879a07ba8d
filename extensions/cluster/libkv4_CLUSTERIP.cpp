// CLUSTERIP target (IPv4): creates or joins a cluster address that several
// nodes share behind one multicast MAC.  A rule without options joins an
// existing cluster; --new creates one and then needs its whole description.
#include "kv_plugin.hpp"

#include <cstring>
#include <iterator>

namespace {

constexpr uint16_t CLUSTERIP_NODES_MAX = 16;

// The layout is fixed at 64 bytes by the static_asserts below, so the build fails if any field
// changes size or moves.
struct clusterip_payload {
	uint32_t clusterip_flags;
	uint8_t cluster_mac[6];
	uint16_t total_nodes;
	uint16_t local_node_count; // entries used in local_nodes
	uint16_t local_nodes[CLUSTERIP_NODES_MAX];
	// These two bytes keep hash_mode at offset 48: 4 for the flags, 6 for the MAC, 2 each for the
	// two counts and 32 for the sixteen nodes make 46.
	uint8_t padding[2];
	uint32_t hash_mode;
	uint32_t hash_init;
	uint8_t kernel_ref[8]; // the kernel's; never set or compared here
};
static_assert(sizeof(clusterip_payload) == 64);
static_assert(offsetof(clusterip_payload, cluster_mac) == 4);
static_assert(offsetof(clusterip_payload, total_nodes) == 10);
static_assert(offsetof(clusterip_payload, local_nodes) == 14);
static_assert(offsetof(clusterip_payload, hash_mode) == 48);
static_assert(offsetof(clusterip_payload, kernel_ref) == 56);

// Set only by --new; print and save write the cluster description only when this bit is present.
constexpr uint32_t CLUSTERIP_NEW = 0x1;

enum : uint32_t {
	ID_NEW = 0,
	ID_HASHMODE = 1,
	ID_CLUSTERMAC = 2,
	ID_TOTAL_NODES = 3,
	ID_LOCAL_NODE = 4,
	ID_HASH_INIT = 5,
};
// What a new cluster must describe (--hash-init may be left out).
constexpr uint32_t NEW_CLUSTER_OPTIONS =
	kv::seen_bits(ID_NEW, ID_HASHMODE, ID_CLUSTERMAC, ID_TOTAL_NODES, ID_LOCAL_NODE);

// Stored options are written straight into the payload by the host before clusterip_parse runs.
// --local-node always lands in local_nodes[0], so a rule names one local node. The empty entry
// ends the table.
const kv_option_entry clusterip_options[] = {
	{.name = "new", .type = OPT_NONE, .id = ID_NEW},
	{.name = "hashmode", .type = OPT_STRING, .id = ID_HASHMODE},
	{.name = "clustermac",
	 .type = OPT_ETHER_MAC,
	 .id = ID_CLUSTERMAC,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(clusterip_payload, cluster_mac)},
	{.name = "total-nodes",
	 .type = OPT_UINT16,
	 .id = ID_TOTAL_NODES,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(clusterip_payload, total_nodes),
	 .max = CLUSTERIP_NODES_MAX},
	{.name = "local-node",
	 .type = OPT_UINT16,
	 .id = ID_LOCAL_NODE,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(clusterip_payload, local_nodes[0]),
	 .max = CLUSTERIP_NODES_MAX},
	{.name = "hash-init",
	 .type = OPT_UINT32,
	 .id = ID_HASH_INIT,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(clusterip_payload, hash_init),
	 .max = 4294967295u},
	{},
};

// The hash modes by their stored number.
const char *const hash_mode_names[] = {"sourceip", "sourceip-sourceport", "sourceip-sourceport-destport"};

void clusterip_help()
{
	std::printf("CLUSTERIP target options:\n"
		    "  --new\t\t\t Create a new ClusterIP\n"
		    "  --hashmode <mode>\t\t Specify hashing mode\n"
		    "\t\t\t\t\tsourceip\n"
		    "\t\t\t\t\tsourceip-sourceport\n"
		    "\t\t\t\t\tsourceip-sourceport-destport\n"
		    "  --clustermac <mac>\t\t Set clusterIP MAC address\n"
		    "  --total-nodes <num>\t\t Set number of total nodes in cluster\n"
		    "  --local-node <num>\t\t Set the local node number\n"
		    "  --hash-init <num>\t\t Set init value of the Jenkins hash\n");
}

void clusterip_parse(kv_option_call *call)
{
	// The host parses and stores the value first; the MAC check below reads the bytes this call
	// has just written.
	korvan_option_parse(call);
	auto *p = static_cast<clusterip_payload *>(call->payload);
	switch (call->entry->id) {
	case ID_NEW:
		p->clusterip_flags |= CLUSTERIP_NEW;
		break;
	case ID_HASHMODE: {
		uint32_t mode = 0;
		// The index of the matching name is the stored mode, so "sourceip-sourceport" becomes 1.
		while (mode < std::size(hash_mode_names) && std::strcmp(hash_mode_names[mode], call->arg) != 0)
			++mode;
		// If nothing matched, the loop stopped at the table size, 3.
		if (mode == std::size(hash_mode_names))
			KV_PARAM_FAIL("Unknown hashmode \"%s\"\n", call->arg);
		p->hash_mode = mode;
		break;
	}
	case ID_CLUSTERMAC:
		// The multicast bit is the lowest bit of the first octet: 01:00:5E:00:00:01 passes, while
		// 00:11:22:33:44:55 fails.
		if (!(p->cluster_mac[0] & 0x01))
			KV_PARAM_FAIL("MAC has to be a multicast ethernet address\n");
		break;
	case ID_LOCAL_NODE:
		p->local_node_count = 1; // the host stored the number in the first entry
		break;
	}
}

void clusterip_check(kv_final_check_call *call)
{
	// With no options at all, the rule joins an existing cluster. With any option, all five of the
	// new-cluster options are needed, so --hashmode alone, or --new alone, fails here.
	if (call->seen != 0 && (call->seen & NEW_CLUSTER_OPTIONS) != NEW_CLUSTER_OPTIONS)
		KV_PARAM_FAIL("CLUSTERIP target: Invalid parameter combination\n");
}

const char *hash_mode_text(uint32_t mode)
{
	// A stored mode of 3 or more prints as the fallback text instead of indexing past the table.
	return mode < std::size(hash_mode_names) ? hash_mode_names[mode] : "unknown-error";
}

struct MacText {
	// Six two-digit octets and five colons make 17 characters, plus the terminating zero.
	char text[18];
};
MacText mac_text(const uint8_t (&mac)[6])
{
	MacText t;
	std::snprintf(t.text, sizeof t.text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
		      mac[5]);
	return t;
}

void clusterip_print(const void *, const kv_blob *blob, int)
{
	const clusterip_payload *p = kv::payload<clusterip_payload>(blob);
	std::printf(" CLUSTERIP");
	// Without the new bit, only the target name is printed.
	if (!(p->clusterip_flags & CLUSTERIP_NEW))
		return;
	std::printf(" hashmode=%s clustermac=%s total_nodes=%u local_node=%u hash_init=%u",
		    hash_mode_text(p->hash_mode), mac_text(p->cluster_mac).text, p->total_nodes, p->local_nodes[0],
		    p->hash_init);
}

void clusterip_save(const void *, const kv_blob *blob)
{
	const clusterip_payload *p = kv::payload<clusterip_payload>(blob);
	if (!(p->clusterip_flags & CLUSTERIP_NEW))
		return;
	// Writes the full --new form, with the local node taken from the first entry, the same one the
	// --local-node option stores into.
	std::printf(" --new --hashmode %s --clustermac %s --total-nodes %d --local-node %d --hash-init %u",
		    hash_mode_text(p->hash_mode), mac_text(p->cluster_mac).text, p->total_nodes, p->local_nodes[0],
		    p->hash_init);
}

kv_target clusterip_target = KV_TARGET(.name = "CLUSTERIP", .revision = 0, .family = KV_FAMILY_IPV4,
				       KV_PAYLOAD_UNTIL(clusterip_payload, kernel_ref), .help = clusterip_help,
				       .print = clusterip_print, .save = clusterip_save, .parse = clusterip_parse,
				       .final_check = clusterip_check, .options = clusterip_options);

} // namespace

KV_PLUGIN_INIT(libkv4_CLUSTERIP_init) { kv::register_records(clusterip_target); }
