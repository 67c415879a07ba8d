// cluster match: hashes the connection's original source address with a
// seed modulo the number of cluster nodes, and matches when the result is one
// of this node's numbers.  Nodes are numbered from 1 on the command line;
// bit k of node_mask stands for hash result k (node k + 1).
#include "kv_plugin.hpp"

namespace {

constexpr uint32_t CLUSTER_NODES_MAX = 32;

struct cluster_payload {
	uint32_t total_nodes;
	uint32_t node_mask;
	uint32_t hash_seed;
	uint32_t cluster_flags;
};
static_assert(sizeof(cluster_payload) == 16);
static_assert(offsetof(cluster_payload, node_mask) == 4);
static_assert(offsetof(cluster_payload, cluster_flags) == 12);

constexpr uint32_t CLUSTER_INVERT = 0x1;

enum : uint32_t { ID_TOTAL_NODES = 0, ID_LOCAL_NODE = 1, ID_LOCAL_NODEMASK = 2, ID_HASH_SEED = 3 };

// The node mask takes any 32-bit mask: the saved form of every rule (also
// of one given with --cluster-local-node up to 32) must read back.  The
// final check holds it to the number of nodes.
const kv_option_entry cluster_options[] = {
	{.name = "cluster-total-nodes",
	 .type = OPT_UINT32,
	 .id = ID_TOTAL_NODES,
	 .flags = OPTF_MANDATORY | OPTF_STORE,
	 KV_STORE_AT(cluster_payload, total_nodes),
	 .min = 1,
	 .max = CLUSTER_NODES_MAX},
	{.name = "cluster-local-node",
	 .type = OPT_UINT32,
	 .id = ID_LOCAL_NODE,
	 .excludes = kv::seen_bit(ID_LOCAL_NODEMASK),
	 .flags = OPTF_INVERT,
	 .min = 1,
	 .max = CLUSTER_NODES_MAX},
	{.name = "cluster-local-nodemask",
	 .type = OPT_UINT32,
	 .id = ID_LOCAL_NODEMASK,
	 .excludes = kv::seen_bit(ID_LOCAL_NODE),
	 .flags = OPTF_INVERT | OPTF_STORE,
	 KV_STORE_AT(cluster_payload, node_mask),
	 .min = 1},
	{.name = "cluster-hash-seed",
	 .type = OPT_UINT32,
	 .id = ID_HASH_SEED,
	 .flags = OPTF_MANDATORY | OPTF_STORE,
	 KV_STORE_AT(cluster_payload, hash_seed)},
	{},
};

void cluster_help()
{
	std::printf("cluster match options:\n"
		    "  --cluster-total-nodes <num>\t\tSet number of total nodes in cluster\n"
		    "  [!] --cluster-local-node <num>\tSet the local node number\n"
		    "  [!] --cluster-local-nodemask <num>\tSet the local node mask\n"
		    "  --cluster-hash-seed <num>\t\tSet seed value of the Jenkins hash\n");
}

void cluster_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	auto *p = static_cast<cluster_payload *>(call->payload);
	if (call->entry->id == ID_LOCAL_NODE)
		p->node_mask = 1u << (call->value.u32 - 1);
	if (call->invert)
		p->cluster_flags |= CLUSTER_INVERT;
}

// Bits of the mask beyond the last node; 64-bit, since 32 nodes shift a
// 32-bit mask by its full width.
bool mask_beyond_nodes(const cluster_payload *p)
{
	return (static_cast<uint64_t>(p->node_mask) >> p->total_nodes) != 0;
}

void cluster_check(kv_final_check_call *call)
{
	const auto *p = static_cast<const cluster_payload *>(call->payload);
	const uint32_t seen = call->seen;
	if (kv::was_seen(seen, ID_LOCAL_NODE)) {
		if (mask_beyond_nodes(p))
			KV_PARAM_FAIL("cluster match: `--cluster-local-node' must be <= `--cluster-total-nodes'");
	} else if (kv::was_seen(seen, ID_LOCAL_NODEMASK)) {
		if (mask_beyond_nodes(p))
			KV_PARAM_FAIL("cluster match: `--cluster-local-nodemask' too big for `--cluster-total-nodes'");
	} else {
		KV_PARAM_FAIL("cluster match: `--cluster-local-node' or`--cluster-local-nodemask' is missing");
	}
}

bool cluster_inverted(const cluster_payload *p) { return (p->cluster_flags & CLUSTER_INVERT) != 0; }

void cluster_print(const void *, const kv_blob *blob, int)
{
	const cluster_payload *p = kv::payload<cluster_payload>(blob);
	std::printf(" cluster %snode_mask=0x%08x", kv::print_bang(cluster_inverted(p)), p->node_mask);
	std::printf(" total_nodes=%u hash_seed=0x%08x", p->total_nodes, p->hash_seed);
}

// The node is always saved as a mask.
void cluster_save(const void *, const kv_blob *blob)
{
	const cluster_payload *p = kv::payload<cluster_payload>(blob);
	std::printf("%s --cluster-local-nodemask 0x%08x", kv::save_bang(cluster_inverted(p)), p->node_mask);
	std::printf(" --cluster-total-nodes %u --cluster-hash-seed 0x%08x", p->total_nodes, p->hash_seed);
}

// The successor language has no negated form of this statement: writing the
// plain one for a negated match would translate the rule to its opposite.
int cluster_xlate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const cluster_payload *p = kv::payload<cluster_payload>(params->blob);
	const char *hash = "jhash ct original saddr mod";
	const char *action = "meta pkttype set host";
	if (cluster_inverted(p) || p->node_mask == 0)
		return 0;

	if (__builtin_popcount(p->node_mask) == 1) {
		kv_xlate_add(xl, "%s %u seed 0x%08x eq %u %s", hash, p->total_nodes, p->hash_seed,
			     static_cast<unsigned int>(__builtin_ctz(p->node_mask)), action);
		return 1;
	}
	kv_xlate_add(xl, "%s %u seed 0x%08x ", hash, p->total_nodes, p->hash_seed);
	const char *sep = "{ ";
	for (unsigned int k = 0; k < 32; ++k) {
		if (p->node_mask & (1u << k)) {
			kv_xlate_add(xl, "%s%u", sep, k);
			sep = ", ";
		}
	}
	kv_xlate_add(xl, " } %s", action);
	return 1;
}

kv_match cluster_match =
	KV_MATCH(.name = "cluster", .revision = 0, .family = KV_FAMILY_UNSPEC, KV_PAYLOAD(cluster_payload),
		 .help = cluster_help, .print = cluster_print, .save = cluster_save, .parse = cluster_parse,
		 .final_check = cluster_check, .options = cluster_options, .translate = cluster_xlate);

} // namespace

KV_PLUGIN_INIT(libkv_cluster_init) { kv::register_records(cluster_match); }
